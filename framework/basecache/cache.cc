/*
 * Builds the text of the errors InMemoryCache::Save returns when a key or item has another type
 * than the fixed one, with both type names coming from ReadableName.
 */
#include "framework/basecache/cache.h"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <typeindex>

namespace basecache {

std::string ReadableName(const std::type_info& t) {
  // The demangler spells these through their underlying types; the aliases read better.
  static const auto* aliases = new std::map<std::type_index, std::string>{
      {typeid(int8_t), "int8_t"},     {typeid(int16_t), "int16_t"},   {typeid(int32_t), "int32_t"},
      {typeid(int64_t), "int64_t"},   {typeid(uint8_t), "uint8_t"},   {typeid(uint16_t), "uint16_t"},
      {typeid(uint32_t), "uint32_t"}, {typeid(uint64_t), "uint64_t"}, {typeid(std::string), "std::string"},
      {typeid(void), "none"},
  };
  if (auto it = aliases->find(t); it != aliases->end()) return it->second;
  int status = 0;
  // The demangler allocates its result with malloc, so the pointer is released with std::free; if
  // demangling fails, the mangled name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

std::string TypeId::Name() const { return (pointer_ ? "*" : "") + RecordName(); }

std::string TypeId::RecordName() const { return ReadableName(*type_); }

utils::Error KeyTypeError(const TypeId& offered, const TypeId& allowed) {
  return utils::Errorf("Key type {} is invalid; only type {} is allowed", offered.Name(), allowed.Name());
}

utils::Error ItemTypeError(const TypeId& offered, const TypeId& allowed) {
  // Only the offered type keeps its star: a shared pointer to B offered where A is fixed gives
  // "Item type *B is invalid; only type A is allowed".
  return utils::Errorf("Item type {} is invalid; only type {} is allowed", offered.Name(), allowed.RecordName());
}

}  // namespace basecache
