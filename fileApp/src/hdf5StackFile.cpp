#include "hdf5StackFile.h"

#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "NDAttribute.h"

namespace {

// An HDF5 identifier with its closing function.
class Hid {
public:
    using Closer = herr_t (*)(hid_t);
    Hid() = default;
    Hid(hid_t id, Closer closer) : mId(id), mCloser(closer) {}
    ~Hid() { reset(); }
    Hid(Hid &&other) noexcept : mId(other.mId), mCloser(other.mCloser) { other.mId = -1; }
    Hid &operator=(Hid &&other) noexcept
    {
        if (this != &other) {
            reset();
            mId = other.mId;
            mCloser = other.mCloser;
            other.mId = -1;
        }
        return *this;
    }
    Hid(const Hid &) = delete;
    Hid &operator=(const Hid &) = delete;

    hid_t get() const { return mId; }
    bool valid() const { return mId >= 0; }
    // Closes now; false when HDF5 reports a failure (a late write error).
    bool reset()
    {
        bool ok = true;
        if (mId >= 0 && mCloser)
            ok = mCloser(mId) >= 0;
        mId = -1;
        return ok;
    }

private:
    hid_t mId = -1;
    Closer mCloser = nullptr;
};

// HDF5 prints its error stack to stderr unless told otherwise; its stack is
// per thread, so each writer thread silences its own once.
void quietErrors()
{
    thread_local bool quiet = false;
    if (!quiet) {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        quiet = true;
    }
}

// The reason HDF5's error stack gives: the system's text when a system call
// failed (the file drivers quote it as "error message = '...'"), else the
// innermost description. The stack is cleared.
std::string hdf5Reason()
{
    struct Found {
        std::string system;
        std::string innermost;
    } found;
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_UPWARD,
        [](unsigned n, const H5E_error2_t *e, void *data) -> herr_t {
            Found *f = static_cast<Found *>(data);
            const char *desc = e->desc ? e->desc : "";
            if (n == 0)
                f->innermost = desc;
            const char *mark = std::strstr(desc, "error message = '");
            if (f->system.empty() && mark) {
                mark += std::strlen("error message = '");
                const char *end = std::strchr(mark, '\'');
                f->system.assign(mark, end ? static_cast<size_t>(end - mark) : std::strlen(mark));
            }
            return 0;
        },
        &found);
    H5Eclear2(H5E_DEFAULT);
    if (!found.system.empty())
        return found.system;
    return found.innermost.empty() ? "HDF5 reports a failure" : found.innermost;
}

hid_t nativeType(NDDataType_t type)
{
    switch (type) {
    case NDInt8: return H5T_NATIVE_INT8;
    case NDUInt8: return H5T_NATIVE_UINT8;
    case NDInt16: return H5T_NATIVE_INT16;
    case NDUInt16: return H5T_NATIVE_UINT16;
    case NDInt32: return H5T_NATIVE_INT32;
    case NDUInt32: return H5T_NATIVE_UINT32;
    case NDInt64: return H5T_NATIVE_INT64;
    case NDUInt64: return H5T_NATIVE_UINT64;
    case NDFloat32: return H5T_NATIVE_FLOAT;
    case NDFloat64: return H5T_NATIVE_DOUBLE;
    }
    return -1;
}

// Rows of a per-frame column's chunk at most (256 KiB of a text attribute).
const int kMaxColumnChunkRows = 1024;
// A column's chunk holds at least this many bytes of rows (up to the most
// rows above). Flushes store the chunk whole until it is full, in its place:
// an uncompressed chunk that exists is overwritten without touching the
// column's chunk index, so that a flush writes the column's chunk and its
// object header, not also the index's header and blocks. A page is what a
// small write costs the kernel anyway.
const size_t kMinColumnChunkBytes = 4096;

// The rows of a column's chunk: at least the frames between two flushes by
// count (each such flush then stores a chunk at most once full) and, but in
// a file of one frame, which stays as small as it can, the rows of a page.
int columnChunkRows(const StackFileSettings &settings, size_t elementSize)
{
    const size_t pageRows = settings.singleFrame ? 1 : (kMinColumnChunkBytes + elementSize - 1) / elementSize;
    const int rows = std::max(settings.flushFrames, static_cast<int>(std::min<size_t>(pageRows, kMaxColumnChunkRows)));
    return std::min(rows, kMaxColumnChunkRows);
}

// The largest power of two dividing a chunk of `bytes`, at most 2 MiB: chunks
// laid end to end then each start at that alignment.
hsize_t chunkAlignment(size_t bytes)
{
    hsize_t a = 1;
    while (a < (2u << 20) && bytes % (a * 2) == 0)
        a *= 2;
    return a;
}

// Uncompressed, the frames' chunks are laid out as a plain write() of them
// would: metadata and the per-frame columns are kept in blocks of their own
// (a frame's size, at most 1 MiB; what a file leaves of them unused is a
// hole), so that no small object lands between two chunks, and the chunks
// start where the page cache takes them in large pages (the same bytes at odd
// pages cost the kernel a quarter more). Compressed, the writer waits on the
// coder, not on the kernel, and HDF5's defaults keep the files smallest.
bool layOutForSpeed(hid_t fapl, ChunkCodec codec, size_t frameBytes, bool singleFrame)
{
    if (codec != ChunkCodec::None || singleFrame)
        return true;
    const hsize_t block = std::clamp<hsize_t>(frameBytes, 2048, 1 << 20);
    return H5Pset_meta_block_size(fapl, block) >= 0 && H5Pset_small_data_block_size(fapl, block) >= 0 &&
           H5Pset_alignment(fapl, frameBytes, chunkAlignment(frameBytes)) >= 0;
}

// Room for a text attribute's value in each frame's row, terminator included;
// longer texts are cut.
const size_t kTextBytes = 256;

bool setTextAttribute(hid_t object, const char *name, const std::string &value)
{
    Hid type(H5Tcopy(H5T_C_S1), H5Tclose);
    Hid space(H5Screate(H5S_SCALAR), H5Sclose);
    if (!type.valid() || !space.valid() || H5Tset_size(type.get(), H5T_VARIABLE) < 0 ||
        H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0)
        return false;
    Hid attr(H5Acreate2(object, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    const char *text = value.c_str();
    return attr.valid() && H5Awrite(attr.get(), type.get(), &text) >= 0;
}

Hid makeGroup(hid_t parent, const char *name, const char *nxClass)
{
    Hid group(H5Gcreate2(parent, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (group.valid() && !setTextAttribute(group.get(), "NX_class", nxClass))
        return Hid();
    return group;
}

// Attribute names become dataset names: a '/' would make a path of them.
std::string datasetName(const char *name)
{
    std::string out = name ? name : "";
    std::replace(out.begin(), out.end(), '/', '_');
    if (out == "." || out == "..")
        out = "_" + out;
    return out;
}

} // namespace

namespace {

std::string shapeText(int ndims, const size_t *dims, NDDataType_t type)
{
    std::string s;
    for (int i = ndims - 1; i >= 0; --i)
        s += std::to_string(dims[i]) + (i ? "x" : "");
    return s + " " + ndDataTypeName(type);
}

} // namespace

std::string frameShapeText(const NDArray &frame)
{
    size_t dims[ND_ARRAY_MAX_DIMS] = {};
    const int n = std::clamp(frame.ndims, 0, ND_ARRAY_MAX_DIMS);
    for (int i = 0; i < n; ++i)
        dims[i] = frame.dims[i].size;
    return shapeText(n, dims, frame.dataType);
}

const char *ndDataTypeName(NDDataType_t type)
{
    switch (type) {
    case NDInt8: return "Int8";
    case NDUInt8: return "UInt8";
    case NDInt16: return "Int16";
    case NDUInt16: return "UInt16";
    case NDInt32: return "Int32";
    case NDUInt32: return "UInt32";
    case NDInt64: return "Int64";
    case NDUInt64: return "UInt64";
    case NDFloat32: return "Float32";
    case NDFloat64: return "Float64";
    }
    return "unknown";
}

// One value per frame, buffered in the column's current chunk, which each
// flush stores whole with a direct chunk write: no dataspace, selection or
// type conversion per flush.
struct PerFrameColumn {
    std::string attribute; // the frame attribute it takes, empty for the fixed columns
    NDAttrDataType_t attrType = NDAttrUndefined;
    Hid dataset;
    Hid memType; // owned copy for texts; the native types need no closing
    size_t elementSize = 0;
    hsize_t chunkRows = 1;
    std::vector<unsigned char> chunk; // chunkRows rows of elementSize bytes
    hsize_t chunkStart = 0; // the current chunk's first row
    hsize_t stored = 0;     // rows in the dataset
};

struct Hdf5StackFile::Impl {
    StackFileSettings settings;
    Hid file;
    Hid image;
    int rank = 0;
    hsize_t extent[ND_ARRAY_MAX_DIMS + 1] = {};
    hsize_t offset[ND_ARRAY_MAX_DIMS + 1] = {};
    NDDataType_t dataType = NDUInt8;
    int ndims = 0;
    size_t dims[ND_ARRAY_MAX_DIMS] = {};
    size_t frameBytes = 0;
    ChunkCompressor compressor;
    // uniqueId, timeStamp, epicsTimeSec, epicsTimeNsec, then one per attribute.
    std::vector<PerFrameColumn> columns;
    hsize_t recorded = 0; // rows in the columns' chunks, stored or not
    int unflushed = 0;    // rows since the last flush
    std::chrono::steady_clock::time_point lastFlush = std::chrono::steady_clock::now();
    bool closed = false;

    explicit Impl(const StackFileSettings &s) : settings(s), compressor(s.compression) {}

    bool addColumn(hid_t group, const std::string &name, hid_t type, size_t elementSize, Hid ownedType,
                   const std::string &attribute, NDAttrDataType_t attrType);
    void recordRow(const NDArray &frame);
    bool storeColumn(PerFrameColumn &c, std::string *error);
    bool storeFullColumns(std::string *error);
    bool writeColumns(std::string *error);
};

bool Hdf5StackFile::Impl::addColumn(hid_t group, const std::string &name, hid_t type, size_t elementSize,
                                    Hid ownedType, const std::string &attribute, NDAttrDataType_t attrType)
{
    hsize_t zero = 0, unlimited = H5S_UNLIMITED;
    hsize_t chunk = static_cast<hsize_t>(columnChunkRows(settings, elementSize));
    Hid space(H5Screate_simple(1, &zero, &unlimited), H5Sclose);
    Hid dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    if (!space.valid() || !dcpl.valid() || H5Pset_chunk(dcpl.get(), 1, &chunk) < 0)
        return false;
    Hid dataset(H5Dcreate2(group, name.c_str(), type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
                H5Dclose);
    if (!dataset.valid())
        return false;
    PerFrameColumn column;
    column.attribute = attribute;
    column.attrType = attrType;
    column.dataset = std::move(dataset);
    column.memType = std::move(ownedType);
    column.elementSize = elementSize;
    column.chunkRows = chunk;
    column.chunk.assign(static_cast<size_t>(chunk) * elementSize, 0);
    columns.push_back(std::move(column));
    return true;
}

void Hdf5StackFile::Impl::recordRow(const NDArray &frame)
{
    // A full chunk is stored by now (append stores it first): the row begins
    // the next one.
    auto rowOf = [this](PerFrameColumn &c) {
        if (recorded - c.chunkStart == c.chunkRows) {
            c.chunkStart += c.chunkRows;
            std::fill(c.chunk.begin(), c.chunk.end(), 0);
        }
        return &c.chunk[static_cast<size_t>(recorded - c.chunkStart) * c.elementSize];
    };
    const epicsInt32 id = frame.uniqueId;
    const double stamp = frame.timeStamp;
    const epicsUInt32 sec = frame.epicsTS.secPastEpoch, nsec = frame.epicsTS.nsec;
    std::memcpy(rowOf(columns[0]), &id, sizeof id);
    std::memcpy(rowOf(columns[1]), &stamp, sizeof stamp);
    std::memcpy(rowOf(columns[2]), &sec, sizeof sec);
    std::memcpy(rowOf(columns[3]), &nsec, sizeof nsec);
    for (size_t i = 4; i < columns.size(); ++i) {
        PerFrameColumn &c = columns[i];
        unsigned char *to = rowOf(c);
        const NDAttribute *attr = frame.pAttributeList ? frame.pAttributeList->find(c.attribute.c_str()) : nullptr;
        // A frame without the attribute (or with one of another kind) leaves 0 or "".
        if (!attr || attr->getValue(c.attrType, to, c.elementSize) != 0)
            std::memset(to, 0, c.elementSize);
        if (c.attrType == NDAttrString)
            to[c.elementSize - 1] = 0;
    }
    ++recorded;
    ++unflushed;
}

bool Hdf5StackFile::Impl::storeColumn(PerFrameColumn &c, std::string *error)
{
    if (c.stored == recorded)
        return true;
    // A chunk not yet full is stored whole too: its rows past the extent are
    // never read, and the next store writes it again in its place.
    if (H5Dset_extent(c.dataset.get(), &recorded) < 0 ||
        H5Dwrite_chunk(c.dataset.get(), H5P_DEFAULT, 0, &c.chunkStart, c.chunk.size(), c.chunk.data()) < 0) {
        *error = hdf5Reason();
        return false;
    }
    c.stored = recorded;
    return true;
}

bool Hdf5StackFile::Impl::storeFullColumns(std::string *error)
{
    for (PerFrameColumn &c : columns)
        if (recorded - c.chunkStart == c.chunkRows && !storeColumn(c, error))
            return false;
    return true;
}

bool Hdf5StackFile::Impl::writeColumns(std::string *error)
{
    for (PerFrameColumn &c : columns)
        if (!storeColumn(c, error))
            return false;
    return true;
}

Hdf5StackFile::Hdf5StackFile(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

Hdf5StackFile::~Hdf5StackFile()
{
    if (mImpl && !mImpl->closed) {
        std::string ignored;
        close(&ignored);
    }
}

std::unique_ptr<Hdf5StackFile> Hdf5StackFile::create(const std::string &path, const NDArray &first,
                                                      const StackFileSettings &settings,
                                                      const StackFileOrigin &origin, std::string *error)
{
    quietErrors();
    auto fail = [&](const std::string &why) {
        *error = "cannot create " + path + ": " + why;
        return nullptr;
    };
    if (settings.flushFrames < 1)
        return fail("frames between flushes must be at least 1, not " + std::to_string(settings.flushFrames));
    if (!(settings.flushSeconds >= 0.0))
        return fail("seconds between flushes must not be negative");
    std::string why;
    if (!checkCompression(settings.compression, &why))
        return fail(why);
    if (first.ndims < 1 || first.ndims > ND_ARRAY_MAX_DIMS || nativeType(first.dataType) < 0)
        return fail("the frame has no dimensions or an unknown data type");
    size_t elements = 1;
    for (int i = 0; i < first.ndims; ++i)
        elements *= first.dims[i].size;
    const size_t elementSize = NDDataTypeSize(first.dataType);
    const size_t frameBytes = elements * elementSize;
    if (elements == 0 || first.dataSize < frameBytes || !first.pData)
        return fail("the frame holds fewer bytes than its dimensions need");
    // HDF5 stores a chunk's size in 32 bits.
    if (frameBytes >= (1ull << 32))
        return fail("a frame of " + std::to_string(frameBytes) + " bytes is more than one HDF5 chunk holds");

    // Refused before HDF5 is asked, for a clear reason; the exclusive create
    // below refuses again whatever appears meanwhile (O_EXCL never follows a link).
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0)
        return fail(S_ISLNK(st.st_mode) ? "it is a symbolic link (never followed)"
                                        : "it exists (never replaced)");

    auto impl = std::make_unique<Impl>(settings);
    impl->dataType = first.dataType;
    impl->ndims = first.ndims;
    impl->frameBytes = frameBytes;
    impl->rank = first.ndims + 1;
    hsize_t maxDims[ND_ARRAY_MAX_DIMS + 1], chunk[ND_ARRAY_MAX_DIMS + 1];
    impl->extent[0] = 0;
    maxDims[0] = H5S_UNLIMITED;
    chunk[0] = 1;
    for (int i = 0; i < first.ndims; ++i) {
        // The first dimension of an NDArray varies fastest: HDF5's last.
        impl->dims[i] = first.dims[i].size;
        impl->extent[first.ndims - i] = maxDims[first.ndims - i] = chunk[first.ndims - i] = first.dims[i].size;
    }
    if (!impl->compressor.reserve(frameBytes, elementSize, &why))
        return fail(why);

    Hid fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    if (!fapl.valid() || H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) < 0 ||
        H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_STRONG) < 0 ||
        !layOutForSpeed(fapl.get(), settings.compression.codec, frameBytes, settings.singleFrame))
        return fail(hdf5Reason());
    impl->file = Hid(H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl.get()), H5Fclose);
    if (!impl->file.valid())
        return fail(hdf5Reason());

    // From here on the file is ours: a failure removes it.
    auto failAfterCreate = [&](const std::string &reason) {
        impl->columns.clear();
        impl->image.reset();
        impl->file.reset();
        ::unlink(path.c_str());
        return fail(reason);
    };
    const hid_t file = impl->file.get();
    if (!setTextAttribute(file, "default", "entry") || !setTextAttribute(file, "camera_vendor", origin.vendor) ||
        !setTextAttribute(file, "camera_model", origin.model) ||
        !setTextAttribute(file, "camera_serial", origin.serial) ||
        !setTextAttribute(file, "driver_version", origin.driverVersion) ||
        !setTextAttribute(file, "source_port", origin.sourcePort) ||
        !setTextAttribute(file, "creator", "KxAravis"))
        return failAfterCreate(hdf5Reason());
    Hid entry = makeGroup(file, "entry", "NXentry");
    if (!entry.valid() || !setTextAttribute(entry.get(), "default", "data"))
        return failAfterCreate(hdf5Reason());
    Hid data = makeGroup(entry.get(), "data", "NXdata");
    Hid instrument = makeGroup(entry.get(), "instrument", "NXinstrument");
    if (!data.valid() || !setTextAttribute(data.get(), "signal", "data") || !instrument.valid())
        return failAfterCreate(hdf5Reason());
    Hid detector = makeGroup(instrument.get(), "detector", "NXdetector");
    Hid attributes = makeGroup(instrument.get(), "NDAttributes", "NXcollection");
    if (!detector.valid() || !attributes.valid())
        return failAfterCreate(hdf5Reason());

    Hid space(H5Screate_simple(impl->rank, impl->extent, maxDims), H5Sclose);
    Hid dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    Hid dapl(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
    if (!space.valid() || !dcpl.valid() || !dapl.valid() || H5Pset_chunk(dcpl.get(), impl->rank, chunk) < 0 ||
        H5Pset_fill_time(dcpl.get(), H5D_FILL_TIME_NEVER) < 0 ||
        // Chunks are written whole and directly: HDF5's chunk cache would only hold memory.
        H5Pset_chunk_cache(dapl.get(), 0, 0, 1.0) < 0)
        return failAfterCreate(hdf5Reason());
    const ChunkFilter filter = chunkFilter(settings.compression, elementSize, frameBytes);
    if (filter.id != 0) {
        if (H5Zfilter_avail(filter.id) <= 0)
            return failAfterCreate(std::string("HDF5 has no filter ") + std::to_string(filter.id) + " for " +
                                   chunkCodecName(settings.compression.codec) +
                                   " (readers could not decompress the file)");
        if (H5Pset_filter(dcpl.get(), static_cast<H5Z_filter_t>(filter.id), H5Z_FLAG_MANDATORY, filter.values.size(),
                          filter.values.data()) < 0)
            return failAfterCreate(hdf5Reason());
    }
    impl->image = Hid(H5Dcreate2(data.get(), "data", nativeType(first.dataType), space.get(), H5P_DEFAULT,
                                 dcpl.get(), dapl.get()),
                      H5Dclose);
    if (!impl->image.valid() || !setTextAttribute(impl->image.get(), "interpretation", "image"))
        return failAfterCreate(hdf5Reason());

    if (!impl->addColumn(detector.get(), "uniqueId", H5T_NATIVE_INT32, 4, Hid(), "", NDAttrUndefined) ||
        !impl->addColumn(detector.get(), "timeStamp", H5T_NATIVE_DOUBLE, 8, Hid(), "", NDAttrUndefined) ||
        !impl->addColumn(detector.get(), "epicsTimeSec", H5T_NATIVE_UINT32, 4, Hid(), "", NDAttrUndefined) ||
        !impl->addColumn(detector.get(), "epicsTimeNsec", H5T_NATIVE_UINT32, 4, Hid(), "", NDAttrUndefined))
        return failAfterCreate(hdf5Reason());
    if (first.pAttributeList) {
        for (NDAttribute *a = first.pAttributeList->next(nullptr); a; a = first.pAttributeList->next(a)) {
            const NDAttrDataType_t t = a->getDataType();
            const std::string name = datasetName(a->getName());
            if (t == NDAttrUndefined || name.empty())
                continue;
            bool made;
            if (t == NDAttrString) {
                Hid text(H5Tcopy(H5T_C_S1), H5Tclose);
                if (!text.valid() || H5Tset_size(text.get(), kTextBytes) < 0 ||
                    H5Tset_strpad(text.get(), H5T_STR_NULLTERM) < 0)
                    return failAfterCreate(hdf5Reason());
                const hid_t type = text.get();
                made = impl->addColumn(attributes.get(), name, type, kTextBytes, std::move(text), a->getName(), t);
            } else {
                const NDDataType_t asData = static_cast<NDDataType_t>(t);
                made = impl->addColumn(attributes.get(), name, nativeType(asData), NDDataTypeSize(asData), Hid(),
                                       a->getName(), t);
            }
            if (!made)
                return failAfterCreate(hdf5Reason());
        }
    }
    // Readers may follow the file from here on; no object is added after this.
    if (H5Fstart_swmr_write(file) < 0)
        return failAfterCreate(hdf5Reason());
    std::unique_ptr<Hdf5StackFile> out(new Hdf5StackFile(std::move(impl)));
    out->mPath = path;
    return out;
}

bool Hdf5StackFile::fits(const NDArray &frame, std::string *why) const
{
    bool same = frame.ndims == mImpl->ndims && frame.dataType == mImpl->dataType && frame.pData &&
                frame.dataSize >= mImpl->frameBytes;
    for (int i = 0; same && i < frame.ndims; ++i)
        same = frame.dims[i].size == mImpl->dims[i];
    if (same)
        return true;
    *why = "frame " + std::to_string(frame.uniqueId) + " is " + frameShapeText(frame) + ", the file holds " +
           shapeText(mImpl->ndims, mImpl->dims, mImpl->dataType);
    return false;
}

bool Hdf5StackFile::append(const NDArray &frame, std::string *error)
{
    quietErrors();
    if (mImpl->closed) {
        *error = mPath + " is closed";
        return false;
    }
    if (!fits(frame, error))
        return false;
    std::string why;
    // A column's chunk that the last frame filled is stored before this
    // frame's row begins the next: a failure then refuses the frame, whose row
    // would have nowhere to go, and loses none of the rows before it.
    if (!mImpl->storeFullColumns(&why)) {
        *error = "cannot write " + mPath + ": " + why;
        return false;
    }
    const void *chunk = nullptr;
    size_t chunkSize = 0;
    if (!mImpl->compressor.compress(frame.pData, mImpl->frameBytes, &chunk, &chunkSize, &why)) {
        *error = "cannot write " + mPath + ": " + why;
        return false;
    }
    Impl &m = *mImpl;
    m.extent[0] = static_cast<hsize_t>(mFrames) + 1;
    m.offset[0] = static_cast<hsize_t>(mFrames);
    if (H5Dset_extent(m.image.get(), m.extent) < 0 ||
        H5Dwrite_chunk(m.image.get(), H5P_DEFAULT, 0, m.offset, chunkSize, chunk) < 0) {
        m.extent[0] = static_cast<hsize_t>(mFrames);
        *error = "cannot write " + mPath + ": " + hdf5Reason();
        // The extent is put back, so the file never claims a frame it lacks.
        H5Dset_extent(m.image.get(), m.extent);
        H5Eclear2(H5E_DEFAULT);
        return false;
    }
    ++mFrames;
    mStoredBytes += chunkSize;
    m.recordRow(frame);
    const auto now = std::chrono::steady_clock::now();
    if (m.unflushed >= m.settings.flushFrames ||
        (m.settings.flushSeconds > 0.0 && now - m.lastFlush >= std::chrono::duration<double>(m.settings.flushSeconds)))
        return flush(error);
    return true;
}

bool Hdf5StackFile::flush(std::string *error)
{
    quietErrors();
    if (mImpl->closed)
        return true;
    std::string why;
    if (!mImpl->writeColumns(&why) || H5Fflush(mImpl->file.get(), H5F_SCOPE_LOCAL) < 0) {
        *error = "cannot write " + mPath + ": " + (why.empty() ? hdf5Reason() : why);
        return false;
    }
    mImpl->lastFlush = std::chrono::steady_clock::now();
    mImpl->unflushed = 0;
    return true;
}

bool Hdf5StackFile::close(std::string *error)
{
    quietErrors();
    if (mImpl->closed)
        return true;
    bool ok = flush(error);
    mImpl->closed = true;
    mImpl->columns.clear();
    mImpl->image.reset();
    if (!mImpl->file.reset() && ok) {
        *error = "cannot close " + mPath + ": " + hdf5Reason();
        ok = false;
    }
    H5Eclear2(H5E_DEFAULT);
    return ok;
}
