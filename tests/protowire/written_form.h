#pragma once
// What a message becomes on its way through the writer and the reader, for round-trip checks
// in the tests and the fuzz target: the writer's rules applied by reflection, and an exact
// comparison to hold the result against what was read back.
#include <string>

namespace google::protobuf {
class Message;
}

namespace brenlow {

// Applies the writer's losses in place, at every depth: a singular scalar outside a oneof
// that the writer leaves out (at its default; for double and float, comparing equal to 0, so
// -0.0 too) is cleared, and unknown fields are dropped. Everything the writer writes is
// kept as it is: oneof members at their default, present empty sub-messages, every list
// element, NaN with its payload.
void apply_written_form(google::protobuf::Message& message);

// Exact equality: double and float values bit for bit (-0.0 differs from 0.0, a NaN equals
// only a NaN of the same bits), everything else by value. Describes the differences in
// `report` when it is given.
bool same_bits(const google::protobuf::Message& a, const google::protobuf::Message& b,
               std::string* report = nullptr);

}  // namespace brenlow
