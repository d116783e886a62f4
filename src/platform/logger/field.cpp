/*
 * Sends log fields to encoders and makes owning copies of them. StoredFields runs each field
 * against a Recording, which is an object and array encoder that appends one op per write and
 * gives every nested object or array a child Recording. It then builds a second set of fields that
 * view those ops, so replaying them to a real encoder no longer touches the caller's strings or
 * marshalers. Recording must therefore come before the views are built, and the ops must stay
 * alive and in place as long as the views are used.
 */
#include "platform/logger/field.h"

#include <utility>

#include "platform/logger/field_dispatch.h"

namespace logger {

namespace detail {

void AddMarshalError(ObjectEncoder& enc, std::string_view key, const errors::Error& err) {
  // An empty error adds nothing, so a marshaler's result can be passed in unconditionally.
  if (!err) return;
  // Keys are short; this only runs when a marshaler fails.
  std::string k(key);
  // A failure under "user" is reported as the string "userError", beside whatever the marshaler
  // wrote before it failed.
  k += "Error";
  enc.AddString(k, err.Message());
}

}  // namespace detail

namespace {
using detail::FromNanos;
}  // namespace

void Field::AddTo(ObjectEncoder& enc) const { AddFieldTo(*this, enc); }

// Records what is written to it, as an object or as an array, and replays it later.
class StoredFields::Recording final : public ObjectEncoder,
                                      public ArrayEncoder,
                                      public ObjectMarshaler,
                                      public ArrayMarshaler {
 public:
  // One recorded write. The type decides which of the value members is meaningful; the others keep
  // their defaults.
  struct Op {
    FieldType type;
    std::string key;
    std::string str;
    int64_t integer = 0;
    double number = 0;
    std::unique_ptr<Recording> child;  // object or array
  };

  std::deque<Op>& ops() { return ops_; }

  // ObjectEncoder
  void AddString(std::string_view k, std::string_view v) override {
    Push(FieldType::kString, k).str = v;
  }
  void AddInt64(std::string_view k, int64_t v) override { Push(FieldType::kInt64, k).integer = v; }
  void AddUint64(std::string_view k, uint64_t v) override {
    // The bits are kept in the signed slot and cast back on replay: 18446744073709551615 is held
    // as -1 and comes out unchanged.
    Push(FieldType::kUint64, k).integer = static_cast<int64_t>(v);
  }
  void AddFloat64(std::string_view k, double v) override {
    Push(FieldType::kFloat64, k).number = v;
  }
  void AddBool(std::string_view k, bool v) override { Push(FieldType::kBool, k).integer = v; }
  void AddDuration(std::string_view k, timeutil::Duration d) override {
    Push(FieldType::kDuration, k).integer = d.ns;
  }
  void AddTime(std::string_view k, TimePoint t) override {
    // Held as nanoseconds since the epoch, so 1.5 seconds after it becomes 1500000000; FromNanos
    // turns it back when an array is replayed.
    Push(FieldType::kTime, k).integer =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  errors::Error AddObject(std::string_view k, const ObjectMarshaler& m) override {
    // The reference stays valid while the marshaler runs, because its output goes to the child's
    // ops and not to this deque.
    Op& op = Push(FieldType::kObject, k);
    op.child = std::make_unique<Recording>();
    return m.MarshalLogObject(*op.child);
  }
  errors::Error AddArray(std::string_view k, const ArrayMarshaler& m) override {
    Op& op = Push(FieldType::kArray, k);
    op.child = std::make_unique<Recording>();
    return m.MarshalLogArray(*op.child);
  }
  // No child is made: the ops that follow stay flat in this list, and replaying them in order lets
  // the target encoder do the nesting.
  void OpenNamespace(std::string_view k) override { Push(FieldType::kNamespace, k); }

  // ArrayEncoder
  void AppendString(std::string_view v) override { AddString({}, v); }
  // Elements share the object methods with an empty key, which MarshalLogArray leaves out on
  // replay.
  void AppendInt64(int64_t v) override { AddInt64({}, v); }
  void AppendUint64(uint64_t v) override { AddUint64({}, v); }
  void AppendFloat64(double v) override { AddFloat64({}, v); }
  void AppendBool(bool v) override { AddBool({}, v); }
  void AppendDuration(timeutil::Duration d) override { AddDuration({}, d); }
  void AppendTime(TimePoint t) override { AddTime({}, t); }
  errors::Error AppendObject(const ObjectMarshaler& m) override { return AddObject({}, m); }
  errors::Error AppendArray(const ArrayMarshaler& m) override { return AddArray({}, m); }

  errors::Error MarshalLogObject(ObjectEncoder& enc) const override {
    for (const Op& op : ops_) AsField(op).AddTo(enc);
    return {};
  }

  errors::Error MarshalLogArray(ArrayEncoder& enc) const override {
    for (const Op& op : ops_) {
      switch (op.type) {
        case FieldType::kString:
          enc.AppendString(op.str);
          break;
        case FieldType::kInt64:
          enc.AppendInt64(op.integer);
          break;
        case FieldType::kUint64:
          enc.AppendUint64(static_cast<uint64_t>(op.integer));
          break;
        case FieldType::kFloat64:
          enc.AppendFloat64(op.number);
          break;
        case FieldType::kBool:
          enc.AppendBool(op.integer != 0);
          break;
        case FieldType::kDuration:
          enc.AppendDuration(timeutil::Duration(op.integer));
          break;
        case FieldType::kTime:
          enc.AppendTime(FromNanos(op.integer));
          break;
        case FieldType::kObject:
          enc.AppendObject(*op.child);
          break;
        case FieldType::kArray:
          enc.AppendArray(*op.child);
          break;
        // Array elements arrive only through the Append methods, which record just the types
        // handled above.
        default:
          break;
      }
    }
    return {};
  }

  // A field that replays op; it refers into op, which must stay in place.
  static Field AsField(const Op& op) {
    Field f;
    f.key = op.key;
    f.type = op.type;
    f.integer = op.integer;
    f.number = op.number;
    f.str = op.str;
    if (op.type == FieldType::kObject) {
      // Recording has several bases at different addresses, so the pointer is converted to the
      // exact interface before it becomes a void pointer; a reader must cast it back to that same
      // interface.
      f.ptr = static_cast<const ObjectMarshaler*>(op.child.get());
    } else if (op.type == FieldType::kArray) {
      f.ptr = static_cast<const ArrayMarshaler*>(op.child.get());
    }
    return f;
  }

 private:
  Op& Push(FieldType t, std::string_view k) {
    Op& op = ops_.emplace_back();
    op.type = t;
    op.key = k;
    return op;
  }

  // A deque keeps ops in place as more are added, so fields may point into them.
  std::deque<Op> ops_;
};

StoredFields::StoredFields(std::span<const Field> fields) : root_(std::make_unique<Recording>()) {
  for (const Field& f : fields) f.AddTo(*root_);
  // Sized by recorded ops, not by the input, since a field need not produce exactly one op.
  fields_.reserve(root_->ops().size());
  for (const auto& op : root_->ops()) fields_.push_back(Recording::AsField(op));
}

// Defined here, where Recording is complete, because destroying root_ needs the full type. The
// default leaves root_ null and the field list empty.
StoredFields::StoredFields() = default;
// Moving hands over the pointer to the Recording, not its contents, so the views in fields_ still
// point at the same ops.
StoredFields::StoredFields(StoredFields&&) noexcept = default;
StoredFields& StoredFields::operator=(StoredFields&&) noexcept = default;
StoredFields::~StoredFields() = default;

}  // namespace logger
