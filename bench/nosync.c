// For the benchmark only, loaded with LD_PRELOAD: flushes return at once, so a run can be timed
// as it would be without them.
int fsync(int fd) { (void)fd; return 0; }
int fdatasync(int fd) { (void)fd; return 0; }
