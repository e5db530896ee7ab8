// This compiler's ThreadSanitizer intercepts pthread_mutex_timedlock but not
// pthread_mutex_clocklock, which std::timed_mutex's timed waits call: it would see every such
// lock as never taken and report each unlock. Linked into the unit tests of the
// thread-sanitizer build only, this puts the wait through the call it does see.
#include <pthread.h>
#include <time.h>

#include <cstdint>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  constexpr std::int64_t kNs = 1'000'000'000;
  timespec now{}, real{};
  clock_gettime(clock, &now);
  clock_gettime(CLOCK_REALTIME, &real);
  const std::int64_t at = (deadline->tv_sec - now.tv_sec) * kNs + (deadline->tv_nsec - now.tv_nsec) +
                          static_cast<std::int64_t>(real.tv_sec) * kNs + real.tv_nsec;
  const timespec realtime{static_cast<time_t>(at / kNs), static_cast<long>(at % kNs)};
  return pthread_mutex_timedlock(mutex, &realtime);
}
