// libx265 3.5 loses memory on every encoder it opens, whatever the settings or the way the encoder is fed
// and closed: with SAO off (the "ultrafast" preset) x265_encoder_open still builds the per-row SAO buffers
// of its frame filter and x265_encoder_close skips freeing them, and one further block of about 1.2 KB
// from x265_encoder_open is never freed either. That is about 11.8 KB per encoder at 320x240 and about
// 97 KB at 1280x720, growing with the number of encoders (LibavVideoEncoderLifetimeTests measures it).
// The leak checker is told to look past that library's own allocations (the fast unwinder cannot see
// past libx265's frames, so only the library itself can be named); everything else stays checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

// libx265's worker threads often take their next job by polling atomic bit maps in the library's own code,
// which ThreadSanitizer does not see (the library is not built with it): a block that the encoding thread
// allocated and a worker then clears looks unordered, depending on whether the worker was asleep. Races with
// a frame in that library are left out; ours, between instrumented code, stay checked.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libx265.so\n";
}
