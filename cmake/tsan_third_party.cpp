// Linked into every executable of a ThreadSanitizer build.
// ThreadSanitizer sees only instrumented code. OpenCV's worker pool (TBB) and
// its GDAL codec registry synchronise inside uninstrumented libraries, so
// their own internals show up as races and lock-order inversions that no
// code of ours takes part in. Only reports whose stack lies in those
// libraries are dropped; everything that touches our frames still reports.
// The dynamic loader's thread-local storage of a library loaded at run time
// is allocated by one thread and freed by another at thread exit under the
// loader's own lock, which ThreadSanitizer does not see either.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libtbb.so\n"
           "race:libgdal.so\n"
           "deadlock:libgdal.so\n"
           "race:_dl_deallocate_tls\n"
           "race:allocate_dtv_entry\n";
}
