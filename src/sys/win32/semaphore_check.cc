// The Windows tree's C++ library must put std::binary_semaphore on sem_t
// (cmake/windows-x64.cmake says why); a build folder configured without the
// toolchain's flag stops here instead of shipping a watcher that can hang.
#include <semaphore>

#if !_GLIBCXX_USE_POSIX_SEMAPHORE
#error "the Windows tree needs -D_GLIBCXX_USE_POSIX_SEMAPHORE=1 (cmake/windows-x64.cmake)"
#endif
