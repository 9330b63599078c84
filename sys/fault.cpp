// Fault seam: per-point counters armed by tests, checked by this layer.
#include "sys/fault.h"

#include <atomic>
#include <cstdint>

namespace {

// One fault point. Arming writes skip and times, resets the counters and then
// publishes the point with `armed` (release); SysFaultHit reads `armed` first.
struct FaultPoint {
  std::atomic<bool> armed{false};
  std::atomic<std::int64_t> skip{0};
  std::atomic<std::int64_t> times{0};   // < 0: every call after the skip fails
  std::atomic<std::int64_t> calls{0};   // calls seen since arming
  std::atomic<int> hits{0};             // calls made to fail since arming
};

FaultPoint g_points[static_cast<int>(SysFault::Count)];
// How many points are armed: the one relaxed load of the fast path.
std::atomic<int> g_armedCount{0};

FaultPoint* PointOf(SysFault point) {
  int index = static_cast<int>(point);
  if (index < 0 || index >= static_cast<int>(SysFault::Count)) return nullptr;
  return &g_points[index];
}

}  // namespace

void SysFaultArm(SysFault point, int skip, int times) {
  FaultPoint* p = PointOf(point);
  if (p == nullptr) return;
  bool wasArmed = p->armed.exchange(false, std::memory_order_acq_rel);
  p->skip.store(skip < 0 ? 0 : skip, std::memory_order_relaxed);
  p->times.store(times, std::memory_order_relaxed);
  p->calls.store(0, std::memory_order_relaxed);
  p->hits.store(0, std::memory_order_relaxed);
  p->armed.store(true, std::memory_order_release);
  if (!wasArmed) g_armedCount.fetch_add(1, std::memory_order_relaxed);
}

void SysFaultClearAll() {
  for (FaultPoint& p : g_points) {
    if (p.armed.exchange(false, std::memory_order_acq_rel)) {
      g_armedCount.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

bool SysFaultHit(SysFault point) {
  if (g_armedCount.load(std::memory_order_relaxed) == 0) return false;
  FaultPoint* p = PointOf(point);
  if (p == nullptr || !p->armed.load(std::memory_order_acquire)) return false;
  // Each call takes its own number; the calls numbered skip .. skip+times-1 fail.
  std::int64_t n = p->calls.fetch_add(1, std::memory_order_relaxed);
  std::int64_t skip = p->skip.load(std::memory_order_relaxed);
  std::int64_t times = p->times.load(std::memory_order_relaxed);
  if (n < skip) return false;
  if (times >= 0 && n >= skip + times) return false;
  p->hits.fetch_add(1, std::memory_order_relaxed);
  return true;
}

int SysFaultHits(SysFault point) {
  FaultPoint* p = PointOf(point);
  return p == nullptr ? 0 : p->hits.load(std::memory_order_relaxed);
}
