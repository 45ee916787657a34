// Monitors a waveform over Channel Access for `duration` seconds from its first
// update; prints "frames N missed 0 seconds S". 0 on success.
#pragma once

int caClient(const char *pv, double duration);
