/*
 * Exercises the deep copier through deepCopy() and also calls the single copiers and the table
 * directly. Sources are built from runtime types made in each test or by the small helpers below,
 * then checked for equality, for separate or shared targets, and for exact error texts. The
 * fixture runs init() before each test, and its heap holds both the source targets and the copied
 * ones.
 */
#include "datamodel/deepcopy/deepcopy.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "datamodel/deepcopy/datetime_type.hpp"

namespace zelkctl::deepcopy {
namespace {

const Type* intType() { return basicType(Kind::Int); }
const Type* stringType() { return basicType(Kind::String); }
const Type* funcNoArgs() { return funcType("func()"); }

// A record that can refer to itself: main.Node{Name string; Next *main.Node}.
const Type* nodeType() {
  // The record is created without fields first, because the type of Next needs the address of the
  // node type itself. The static keeps one Type object for the whole run, so values made in
  // different tests agree on their type.
  static const Type* type = [] {
    Type* node = structType("main.Node");
    node->fields = {{"Name", stringType()}, {"Next", pointerTo(node)}};
    return node;
  }();
  return type;
}

// main.Holder{Name string; Fn func()}.
const Type* holderType() {
  static const Type* type = structType("main.Holder", {{"Name", stringType()}, {"Fn", funcNoArgs()}});
  return type;
}

// SetUp() may call init() for each test because the work behind it runs once per process.
class DeepCopy : public testing::Test {
 protected:
  void SetUp() override { init(); }

  // Reports an unexpected error as a non-fatal failure and returns an absent value, so the calling
  // test carries on; tests that follow a reference afterwards need their own ASSERT first.
  Value copyOf(const Value& v) {
    Result<Value> copy = deepCopy(v, heap_);
    if (!copy) ADD_FAILURE() << copy.error().text();
    return copy ? std::move(*copy) : Value();
  }
  // Returns an empty text when the copy unexpectedly succeeds, so the comparison in the caller
  // fails as well.
  std::string errorOf(const Value& v) {
    auto copy = deepCopy(v, heap_);
    EXPECT_FALSE(copy.has_value());
    return copy ? std::string() : copy.error().text();
  }

  Heap heap_;
};

// The source is one node whose Next points back to itself. While copying it, _pointer() meets the
// same target a second time and returns the recorded copy, so the recursion ends.
TEST_F(DeepCopy, a_reference_cycle_closes_on_the_copies) {
  Value node = Value::zero(nodeType());
  node.field("Name") = Value::of("n1");
  const Value source = heap_.make(node);
  // The link is set through the heap target, since the local node is a separate value from the one
  // the reference points to.
  source.target()->field("Next") = source;

  const Value copy = copyOf(source);

  ASSERT_NE(copy.target(), nullptr);
  EXPECT_NE(copy.target(), source.target());
  EXPECT_EQ(copy.type(), source.type());
  EXPECT_EQ(copy.target()->field("Name"), Value::of("n1"));
  // Next must lead to the copied node; leading to the source node would mean the two structures
  // are still tied together.
  EXPECT_EQ(copy.target()->field("Next").target(), copy.target());
}

// Sharing is decided by target address, not by equal contents: the first two items use one target,
// while the third holds an equal 7 in a target of its own and must stay separate.
TEST_F(DeepCopy, references_to_one_target_share_one_copied_target) {
  const Value shared = heap_.make(Value::of(7));
  const Value list = Value::slice(sliceOf(pointerTo(intType())), {shared, shared, heap_.make(Value::of(7))});

  const Value copy = copyOf(list);

  ASSERT_EQ(copy.len(), 3u);
  EXPECT_EQ(copy.items()[0].target(), copy.items()[1].target());
  EXPECT_NE(copy.items()[0].target(), shared.target());
  EXPECT_NE(copy.items()[2].target(), copy.items()[0].target());
  EXPECT_EQ(*copy.items()[2].target(), Value::of(7));
}

// Covers one or more kinds from each primitive group plus an array and a filled interface slot.
// The interface slot works because the value in it is copied by its own kind, here a string.
TEST_F(DeepCopy, values_of_every_copyable_kind_come_back_equal_and_independent) {
  const Type* record = structType("main.All", {{"B", basicType(Kind::Bool)},
                                               {"I8", basicType(Kind::Int8)},
                                               {"U64", basicType(Kind::Uint64)},
                                               {"F", basicType(Kind::Float32)},
                                               {"C", basicType(Kind::Complex128)},
                                               {"S", stringType()},
                                               {"A", arrayOf(2, intType())},
                                               {"Any", interfaceType()}});
  Value v = Value::zero(record);
  v.field("B") = Value::of(true);
  v.field("I8") = Value::integer(basicType(Kind::Int8), 300);  // wraps to 44
  v.field("U64") = Value::unsignedInteger(basicType(Kind::Uint64), 18446744073709551615u);
  v.field("F") = Value::floating(basicType(Kind::Float32), 0.25);
  v.field("C") = Value::complexNumber(basicType(Kind::Complex128), {1, 2});
  v.field("S") = Value::of("text");
  v.field("A").items() = {Value::of(1), Value::of(2)};
  v.field("Any") = Value::of("dynamic");

  Value copy = copyOf(v);

  EXPECT_EQ(copy, v);
  // An 8-bit signed integer holds -128 to 127, so 300 becomes 300 - 256 = 44, and the copy must
  // keep the wrapped number.
  EXPECT_EQ(copy.field("I8").asInt(), 44);
  // Changing the copy's first item must leave the source at 1, which shows that the array storage
  // is not shared.
  copy.field("A").items()[0] = Value::of(9);
  EXPECT_EQ(v.field("A").items()[0], Value::of(1));
}

// An absent value returns before the table lookup, while a nil reference goes through _pointer(),
// which gives back a nil that still carries its type.
TEST_F(DeepCopy, absent_values_and_nil_references_copy_as_themselves) {
  EXPECT_FALSE(copyOf(Value()).valid());
  const Value nilRef = Value::zero(pointerTo(nodeType()));
  const Value copy = copyOf(nilRef);
  EXPECT_TRUE(copy.isNil());
  EXPECT_EQ(copy.type(), nilRef.type());
}

// The zero record holds a nil list and a nil map. Their copiers build a new container without
// looking at nil, so the copies are present with length 0.
TEST_F(DeepCopy, absent_lists_and_maps_copy_to_empty_present_ones) {
  const Type* record =
      structType("main.Lists", {{"Items", sliceOf(intType())}, {"Tags", mapOf(stringType(), stringType())}});
  const Value copy = copyOf(Value::zero(record));
  EXPECT_FALSE(copy.field("Items").isNil());
  EXPECT_EQ(copy.field("Items").len(), 0u);
  EXPECT_FALSE(copy.field("Tags").isNil());
  EXPECT_EQ(copy.field("Tags").len(), 0u);

  const Value list = copyOf(Value::slice(sliceOf(intType()), {Value::of(1), Value::of(2), Value::of(3)}));
  // The copier reserves x.len() slots up front, so three items should leave a capacity of exactly
  // 3 rather than a larger one from repeated growth.
  EXPECT_EQ(list.items().capacity(), 3u);
}

// The copier skips fields that are not public, so the copy keeps what Value::zero() put there even
// though the source field was set.
TEST_F(DeepCopy, private_fields_stay_zero) {
  const Type* account = structType("main.Account", {{"User", stringType()}, {"secret", stringType(), false}});
  Value v = Value::zero(account);
  v.field("User") = Value::of("ann");
  v.field("secret") = Value::of("hunter2");

  const Value copy = copyOf(v);

  EXPECT_EQ(copy.field("User"), Value::of("ann"));
  EXPECT_EQ(copy.field("secret"), Value::of(""));
}

// The fields of the date-time record are private, so this passes only because init() registered
// the type; an ordinary record copy would give back zeros.
TEST_F(DeepCopy, date_times_are_taken_over_unchanged) {
  EXPECT_TRUE(isImmutableType(dateTimeType()));
  const datamodel::DateTime at = datamodel::DateTime::civil(2023, 5, 1, 10, 0, 0, 500, 7200);
  const Type* event = structType("main.Event", {{"Name", stringType()}, {"At", dateTimeType()}});
  Value v = Value::zero(event);
  v.field("Name") = Value::of("boot");
  v.field("At") = dateTimeValue(at);

  const Value copy = copyOf(v);

  EXPECT_EQ(toDateTime(copy.field("At")), at);
}

// Copies the same value before and after registration. Before it, Node gets a new target; after
// it, the record is returned as it is, so Node keeps the source target and the private field
// survives.
TEST_F(DeepCopy, records_of_immutable_types_share_what_they_refer_to) {
  const Type* config = structType("main.Config", {{"Node", pointerTo(nodeType())}, {"hidden", intType(), false}});
  Value v = Value::zero(config);
  v.field("Node") = heap_.makeZero(nodeType());
  v.field("hidden") = Value::of(5);
  EXPECT_NE(copyOf(v).field("Node").target(), v.field("Node").target());

  // There is no way to undo a registration, so the type is one made for this test and not a shared
  // helper type.
  RegisterImmutableType(config);
  const Value copy = copyOf(v);

  EXPECT_EQ(copy.field("Node").target(), v.field("Node").target());
  EXPECT_EQ(copy.field("hidden"), Value::of(5));

  // Registering a type of another kind changes nothing.
  const Type* names = namedType("main.Names", sliceOf(stringType()));
  // The immutable set is consulted by _struct() alone. A named list type still goes through
  // _slice(), which turns the nil list into an empty one that is not nil.
  RegisterImmutableType(names);
  EXPECT_FALSE(copyOf(Value::zero(names)).isNil());
}

// The value under "empty" is absent, and the zero of an interface slot is absent too, so the entry
// must survive with its key instead of being dropped.
TEST_F(DeepCopy, map_entries_with_empty_dynamic_values_keep_their_keys) {
  Value v = Value::map(mapOf(stringType(), interfaceType()));
  v.set(Value::of("empty"), Value());
  v.set(Value::of("one"), Value::of(1));

  const Value copy = copyOf(v);

  ASSERT_EQ(copy.len(), 2u);
  ASSERT_NE(copy.lookup(Value::of("empty")), nullptr);
  EXPECT_FALSE(copy.lookup(Value::of("empty"))->valid());
  EXPECT_EQ(*copy.lookup(Value::of("one")), Value::of(1));
}

// A function kind has no entry in the table, so the copy fails on the kind before it matters
// whether the field is nil. The record part of the message is in source style, the failing value
// in plain style.
TEST_F(DeepCopy, a_function_field_fails_whether_set_or_empty) {
  Value holder = Value::zero(holderType());
  holder.field("Name") = Value::of("a");
  EXPECT_EQ(errorOf(holder),
            "failed to copy the field Fn in the struct main.Holder{Name:\"a\", Fn:(func())(nil)}: "
            "unable to make a deep copy of <nil> (type: func()) - kind func is not supported");

  holder.field("Fn") = Value::handle(funcNoArgs(), 0x4a1b20);
  EXPECT_EQ(errorOf(holder),
            "failed to copy the field Fn in the struct main.Holder{Name:\"a\", Fn:(func())(0x4a1b20)}: "
            "unable to make a deep copy of 0x4a1b20 (type: func()) - kind func is not supported");
}

// Each container adds its own prefix while the error travels back up, so the text starts at the
// outermost container and ends with the value that could not be copied.
TEST_F(DeepCopy, failures_read_from_the_outermost_container_down) {
  const Value fn = Value::handle(funcNoArgs(), 0x10);
  const Value holder = heap_.make(Value::zero(holderType()));
  const std::string holderFailure =
      "failed to copy the field Fn in the struct main.Holder{Name:\"\", Fn:(func())(nil)}: "
      "unable to make a deep copy of <nil> (type: func()) - kind func is not supported";
  Value byName = Value::map(mapOf(stringType(), funcNoArgs()));
  byName.set(Value::of("f"), Value::zero(funcNoArgs()));
  const Value channel = Value::handle(chanOf(intType()), 0xc0);
  Value byChannel = Value::map(mapOf(chanOf(intType()), stringType()));
  // The value "x" copies without trouble, so the failure comes from the channel used as key and
  // shows the key message instead of the item message.
  byChannel.set(channel, Value::of("x"));

  struct Case {
    Value value;
    std::string message;
  };
  const Case cases[] = {
      {Value::handle(basicType(Kind::UnsafePointer), 0x2a),
       "unable to make a deep copy of 0x2a (type: unsafe.Pointer) - kind unsafe.Pointer is not supported"},
      {Value::slice(sliceOf(interfaceType()), {Value::of(1), fn}),
       "failed to clone slice item at index 1: "
       "unable to make a deep copy of 0x10 (type: func()) - kind func is not supported"},
      {Value::zero(arrayOf(2, chanOf(intType()))),
       "failed to clone array item at index 0: "
       "unable to make a deep copy of <nil> (type: chan int) - kind chan is not supported"},
      {byName,
       "failed to clone map item f: "
       "unable to make a deep copy of <nil> (type: func()) - kind func is not supported"},
      {byChannel,
       "failed to clone the map key 0xc0: "
       "unable to make a deep copy of 0xc0 (type: chan int) - kind chan is not supported"},
      {holder, "failed to copy the value under the pointer &{ <nil>}: " + holderFailure},
      {Value::slice(sliceOf(pointerTo(holderType())), {holder}),
       "failed to clone slice item at index 0: failed to copy the value under the pointer &{ <nil>}: " + holderFailure},
  };
  // In the cases with holder, the plain form of the reference is "&{ <nil>}": the empty name
  // prints nothing, then comes the separating space and the nil function.
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.value), c.message);
}

// Calls the copiers directly, past the dispatch that would normally pick the right one. An absent
// value is rejected here as kind "invalid", since it is _anything() and not the single copiers
// that lets it through.
TEST_F(DeepCopy, each_copier_rejects_values_of_other_kinds) {
  VisitedPointers visited(heap_);
  const Value list = Value::slice(sliceOf(intType()), {Value::of(1), Value::of(2)});
  struct Case {
    Copier copier;
    Value value;
    std::string message;
  };
  const Case cases[] = {
      {_primitive, list, "unable to copy [1 2] (a slice) as a primitive"},
      {_slice, Value::of(1), "must pass a value with kind of Slice; got int"},
      {_array, list, "must pass a value with kind of Array; got slice"},
      {_map, Value(), "must pass a value with kind of Map; got invalid"},
      {_pointer, Value::zero(nodeType()), "must pass a value with kind of Ptr; got struct"},
      {_struct, Value::zero(mapOf(stringType(), intType())), "must pass a value with kind of Struct; got map"},
  };
  for (const Case& c : cases) {
    const auto copy = c.copier(c.value, visited);
    ASSERT_FALSE(copy.has_value()) << c.message;
    EXPECT_EQ(copy.error().text(), c.message);
  }
}

// Four threads copy records while the main thread registers 200 types, so lookups under the shared
// lock overlap with insertions under the exclusive one. Each thread has its own heap and value;
// the record types and the immutable set are what they share.
TEST_F(DeepCopy, copies_run_on_several_threads_while_types_are_registered) {
  const Type* item = structType("main.Item", {{"Name", stringType()}, {"Next", pointerTo(nodeType())}});
  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  // The vector is sized before the threads start and does not grow, so each thread can keep a
  // reference to its own string.
  for (std::string& failure : failures) {
    threads.emplace_back([&] {
      Heap heap;
      Value v = Value::zero(item);
      v.field("Next") = heap.makeZero(nodeType());
      for (int i = 0; i < 200 && failure.empty(); ++i) {
        auto copy = deepCopy(v, heap);
        if (!copy) failure = copy.error().text();
      }
    });
  }
  for (int i = 0; i < 200; ++i) RegisterImmutableType(structType(fmt::format("main.T{}", i)));
  // The strings are written by the threads, so they may be read only after the joins.
  for (auto& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

TEST(CopierTable, has_a_copier_for_exactly_the_copyable_kinds) {
  init();
  const auto& table = copierTable();
  // 17 primitive kinds plus array, map, pointer, slice and struct make 22.
  EXPECT_EQ(table.size(), 22u);
  EXPECT_EQ(table.at(Kind::Uintptr), _primitive);
  EXPECT_EQ(table.at(Kind::Complex64), _primitive);
  EXPECT_EQ(table.at(Kind::String), _primitive);
  EXPECT_EQ(table.at(Kind::Array), _array);
  EXPECT_EQ(table.at(Kind::Slice), _slice);
  EXPECT_EQ(table.at(Kind::Map), _map);
  EXPECT_EQ(table.at(Kind::Ptr), _pointer);
  EXPECT_EQ(table.at(Kind::Struct), _struct);
  // Interface has no copier because a filled interface slot holds a value of another kind and an
  // empty one holds an absent value.
  for (Kind kind : {Kind::Chan, Kind::Func, Kind::Interface, Kind::UnsafePointer, Kind::Invalid}) {
    EXPECT_FALSE(table.contains(kind)) << kindName(kind);
  }
}

}  // namespace
}  // namespace zelkctl::deepcopy
