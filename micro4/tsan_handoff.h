#pragma once
// Readers of a block store never report back to its writer: an entry stays readable because the writer comes back
// to it only a whole ring later, and readers are required to stay well within that distance. ThreadSanitizer cannot
// see such a distance, so in its builds a reader releases the entry it read and the writer acquires it before
// refilling it. Nothing happens in other builds. Shared by the network array's store and the sound card's.

#if defined(__SANITIZE_THREAD__)
#define ORMELIN_TSAN_HANDOFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORMELIN_TSAN_HANDOFF 1
#endif
#endif

#ifdef ORMELIN_TSAN_HANDOFF
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

namespace micro4 {

// Reader side: done with the entry at `addr`.
inline void AnnounceReadDone([[maybe_unused]] const void *addr) {
#ifdef ORMELIN_TSAN_HANDOFF
  __tsan_release(const_cast<void *>(addr));
#endif
}
// Writer side: about to refill the entry at `addr`.
inline void AnnounceReuse([[maybe_unused]] const void *addr) {
#ifdef ORMELIN_TSAN_HANDOFF
  __tsan_acquire(const_cast<void *>(addr));
#endif
}

} // namespace micro4
