/* EPICS base's compiler definitions for clang, for an installation built with
 * gcc, which holds only compiler/gcc: the same definitions as that header's.
 * KxEpicsBase.cmake puts this directory before compiler/gcc for a clang build
 * (the fuzz targets); compiler/gcc still gives epicsAtomicCD.h, which clang
 * compiles as it is. */
#ifndef compilerSpecific_h
#define compilerSpecific_h

#ifndef __clang__
#   error this compilerSpecific.h is only for use with the clang compiler
#endif

#define EPICS_ALWAYS_INLINE __inline__ __attribute__((always_inline))

/* Expands to a 'const char*' which describes the name of the current function scope */
#define EPICS_FUNCTION __PRETTY_FUNCTION__

#ifdef __cplusplus
#   if __cplusplus < 201703L
#       define CXX_THROW_SPECIFICATION
#   endif
#   define CXX_PLACEMENT_DELETE
#endif

#define EPICS_PRINTF_STYLE(f,a) __attribute__((format(__printf__,f,a)))
#define EPICS_DEPRECATED __attribute__((deprecated))
#define EPICS_UNUSED __attribute__((unused))

#endif /* ifndef compilerSpecific_h */
