// Shell command `acquire PORT COUNT [TIMEOUT]`: takes COUNT frames in multiple
// image mode and prints a one-line summary with the stream's statistics.
#pragma once

// Prints the summary, or one line saying why the acquisition failed (bad
// arguments, a start that the port refused, a lost camera, a time-out after
// which ACQUIRE is written 0). TIMEOUT in seconds; by default 10 s plus twice
// COUNT frame periods. On a terminal a progress line is shown while waiting.
// \context the IOC shell thread (or a test standing in for it), without the port lock
bool acquireRun(const char *portName, const char *count, const char *timeout);
