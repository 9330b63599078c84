// Relaxed-order access to the record fields that one thread reads without
// ServerLock while another changes them under it (slot flags, buffer
// lengths, counters, pump flags). Writers still hold the lock where the
// field says so; these accessors only make the unlocked reads well defined.
#pragma once

template <typename T>
inline T AtomicLoad(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

template <typename T, typename V>
inline void AtomicStore(T& field, V value) {
  __atomic_store_n(&field, static_cast<T>(value), __ATOMIC_RELEASE);
}

template <typename T, typename V>
inline void AtomicAdd(T& field, V delta) {
  __atomic_add_fetch(&field, static_cast<T>(delta), __ATOMIC_ACQ_REL);
}
