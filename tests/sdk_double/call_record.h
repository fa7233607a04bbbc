// The test double's record of every call the program makes: one JSON object a
// line, in call order, in the file named by ZORVIK_DOUBLE_RECORD.
#ifndef ZORVIK_TESTS_SDK_DOUBLE_CALL_RECORD_H_
#define ZORVIK_TESTS_SDK_DOUBLE_CALL_RECORD_H_

#include <json/json.h>

namespace sdkdouble {

// Adds "t" (milliseconds since the first record) and appends the entry with
// one write, so entries of concurrent callers never mix. Thread-safe.
void Record(Json::Value entry);

}  // namespace sdkdouble

#endif  // ZORVIK_TESTS_SDK_DOUBLE_CALL_RECORD_H_
