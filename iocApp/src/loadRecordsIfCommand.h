// Shell command `aravisLoadRecordsIf PORT "FEATURE ..." FILE [MACROS]`: loads a
// database (dbLoadRecords FILE MACROS) only when the port's camera has every
// feature named in the quoted list (spaces or commas between), so that a
// startup script serves records for optional features such as user sets on the
// cameras that have them.
#pragma once

// Prints what it did. True when the file was loaded or left out because the
// camera lacks a feature; false on bad arguments, an unknown port, a file that
// does not load, and after iocInit. With no camera connected it cannot tell, and loads the file:
// records of a feature the camera turns out to lack only show alarms, while a
// camera that comes later keeps its records.
// \context the IOC shell thread before iocInit (or a test standing in for it), without the port lock
bool aravisLoadRecordsIfRun(const char *portName, const char *features, const char *path, const char *macros);
