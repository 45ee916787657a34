// Shell commands around the frame writer:
//   frameSave PORT TEMPLATE [COUNT]   writes the next COUNT frames (default 1)
//   frameSaveWait PORT [TIMEOUT]      waits until the port's frameSave jobs are done
//   frameSavePng [LEVEL [FILTER]]     PNG compression of the jobs started after it
// Every job still running at process exit gets a few seconds to finish the
// frames it has already taken.
#pragma once

// Each prints what it did, or one line saying why it could not, and returns
// false on failure (the shell commands then set the shell's error).
// \context the IOC shell thread (or a test standing in for it), without the port lock
bool frameSaveStart(const char *portName, const char *fileTemplate, const char *count);
// TIMEOUT in seconds, default 10. Fails when a job timed out or lost frames.
bool frameSaveWait(const char *portName, const char *timeout);
// LEVEL 0 to 9 (default 3), FILTER one of pngFilterNames() (default adaptive);
// a LEVEL alone keeps the filter. Without arguments it only prints the setting.
// Jobs already running keep theirs.
bool frameSavePng(const char *level, const char *filter);
// Back to the defaults (for tests).
void frameSavePngReset();
// Waits up to `timeout` seconds for frames already queued, then ends every job.
// Jobs whose writes do not finish in time are abandoned, never joined.
void frameSaveStopAll(double timeout);
