#pragma once
// An allocator that draws from a std::pmr::memory_resource, like
// std::pmr::polymorphic_allocator, but assignable: Beast's field container
// assigns its allocator when it is moved, which the standard one forbids.
// Equality and propagation follow the standard one: two allocators are equal
// when their resources are, and a container keeps its own on assignment.

#include <cstddef>
#include <memory_resource>

namespace varnhold {

template <class T>
class ResourceAllocator {
 public:
  using value_type = T;

  ResourceAllocator() noexcept : resource_(std::pmr::get_default_resource()) {}
  // Implicit, as polymorphic_allocator's: a resource passes for its allocator.
  ResourceAllocator(std::pmr::memory_resource* resource) noexcept : resource_(resource) {}
  template <class U>
  ResourceAllocator(const ResourceAllocator<U>& other) noexcept : resource_(other.resource()) {}

  T* allocate(std::size_t n) {
    return static_cast<T*>(resource_->allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    resource_->deallocate(p, n * sizeof(T), alignof(T));
  }

  std::pmr::memory_resource* resource() const noexcept { return resource_; }

 private:
  std::pmr::memory_resource* resource_;
};

template <class T, class U>
bool operator==(const ResourceAllocator<T>& a, const ResourceAllocator<U>& b) noexcept {
  return *a.resource() == *b.resource();
}

}  // namespace varnhold
