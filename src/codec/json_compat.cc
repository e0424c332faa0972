/*
 * Writes a Boost.JSON tree depth first as one CBOR item. A container's head, with its count, goes
 * out when the container is met; its elements follow as the loop works on the top frame. So
 * {"b":[1],"a":2} becomes map(2), "a", 2, "b", array(1), 1.
 */
#include "codec/json_compat.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace velkor::cbor {

void JsonCompatWriter::json(const boost::json::value& root) {
  // Iterative, so that a deep tree cannot exhaust the stack: each frame is an array or object being
  // written, and the position of its next element.
  struct Frame {
    const boost::json::value* container;
    std::size_t next;
    // Empty for arrays; for objects, pointers into the caller's tree, which must not change during
    // the call.
    std::vector<const boost::json::key_value_pair*> sorted;
  };
  std::vector<Frame> stack;
  auto emit = [&](const boost::json::value& v) {
    switch (v.kind()) {
      case boost::json::kind::null: w_.null(); break;
      case boost::json::kind::bool_: w_.boolean(v.get_bool()); break;
      case boost::json::kind::int64: w_.signed_int(v.get_int64()); break;
      case boost::json::kind::uint64: w_.unsigned_int(v.get_uint64()); break;
      case boost::json::kind::double_: w_.float64(v.get_double()); break;
      case boost::json::kind::string: w_.text(std::string_view(v.get_string())); break;
      case boost::json::kind::array:
        w_.array(v.get_array().size());
        stack.push_back({&v, 0, {}});
        break;
      case boost::json::kind::object: {
        const auto& o = v.get_object();
        w_.map(o.size());
        Frame f{&v, 0, {}};
        f.sorted.reserve(o.size());
        for (const auto& kv : o) f.sorted.push_back(&kv);
        // Keys are unique within a Boost.JSON object, so an unstable sort still gives one fixed
        // order.
        std::sort(f.sorted.begin(), f.sorted.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
        stack.push_back(std::move(f));
        break;
      }
    }
  };
  // A scalar root pushes no frame, and the loop is skipped.
  emit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.container->is_array()) {
      const auto& a = f.container->get_array();
      if (f.next == a.size()) {
        stack.pop_back();
        continue;
      }
      emit(a[f.next++]);  // may push: `f` is not used after this
    } else {
      if (f.next == f.sorted.size()) {
        stack.pop_back();
        continue;
      }
      // `next` moves on before `emit` can push; a container value is then finished before the next
      // key.
      const auto* kv = f.sorted[f.next++];
      w_.text(std::string_view(kv->key()));
      emit(kv->value());
    }
  }
}

}  // namespace velkor::cbor
