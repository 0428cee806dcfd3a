/*
 * Checks how calls enter the library: the readers that pull typed values out of a JSON argument
 * array, the table that runs an operation by name, and the parser that turns the text of a call
 * into JSON. The reader and parser tests need no library, while the table tests build one and
 * start it only where the case needs it. Refusals are told apart by exception type and, for
 * arguments and limits, by exact message, so rewording a message breaks these tests.
 */
#include <gtest/gtest.h>

#include <limits>

#include "app/operations.h"
#include "fixture.h"

namespace ondalux::app {
namespace {

using Json = nlohmann::ordered_json;

// The array holds a different JSON type at each index, so one value serves all the cases. Readers
// take a zero-based index but messages count from one: index 9 of this six-element array is
// reported as argument 10, in the same words as a value of the wrong type.
TEST(OperationArguments, WrongOrMissingArgumentsAreRefusedWithTheirPosition) {
  const Json a = Json::parse(R"(["text", 2, true, 1.5, ["x", 3], null])");
  struct Case {
    const char* name;
    std::function<void()> read;
    const char* message;
  } cases[] = {
      {"text from a number", [&] { args::text(a, 1); }, "argument 2 must be a string"},
      {"text past the end", [&] { args::text(a, 9); }, "argument 10 must be a string"},
      {"flag from text", [&] { args::flag(a, 0); }, "argument 1 must be a boolean"},
      {"integer from a fraction", [&] { args::integer(a, 3); }, "argument 4 must be an integer"},
      {"integer from a boolean", [&] { args::integer(a, 2); }, "argument 3 must be an integer"},
      {"number from null", [&] { args::number(a, 5); }, "argument 6 must be a number"},
      {"texts with a number inside", [&] { args::texts(a, 4); }, "argument 5 must be a list of strings"},
      {"optional texts from text", [&] { args::optionalTexts(a, 0); }, "argument 1 must be a list of strings"},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      // Reached only when the reader returned; an exception of another type is not caught here and
      // fails the whole test.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const BadArguments& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

// Doubles outside the 64-bit range must be refused before any conversion, which would be
// undefined; so must an unsigned value above the largest signed one.
TEST(OperationArguments, IntegersOutsideTheSignedRangeAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 9223372036854775808.0 is 2^63, one above the largest int64_t. That maximum has no exact double
  // and rounds up to 2^63, so a plain "greater than the maximum" test on doubles would let this
  // value through. The two parsed numbers fit only an unsigned 64-bit integer.
  const Json refused[] = {Json(1e300),
                          Json(-1e300),
                          Json(nan),
                          Json(inf),
                          Json(-inf),
                          Json(9223372036854775808.0),
                          Json::parse("9223372036854775808"),
                          Json::parse("18446744073709551615")};
  for (const Json& v : refused) {
    Json a = Json::array({v});
    try {
      int64_t got = args::integer(a, 0);
      ADD_FAILURE() << v.dump() << " read as " << got;
    } catch (const BadArguments& e) {
      EXPECT_STREQ(e.what(), "argument 1 must be an integer") << v.dump();
    }
  }
  struct Case {
    Json value;
    int64_t want;
  };
  // The edges that must still be read: -2^63 is exact as a double, and 9223372036854774784 is 2^63
  // - 1024, the largest double below 2^63.
  const Case accepted[] = {{Json(-9223372036854775808.0), std::numeric_limits<int64_t>::min()},
                           {Json::parse("9223372036854775807"), std::numeric_limits<int64_t>::max()},
                           {Json(9223372036854774784.0), 9223372036854774784},
                           {Json(-0.0), 0}};
  for (const auto& c : accepted) EXPECT_EQ(args::integer(Json::array({c.value}), 0), c.want) << c.value.dump();
}

TEST(OperationArguments, WellTypedArgumentsAreRead) {
  const Json a = Json::parse(R"(["text", 2, true, 1.5, ["x", "y"], null, 4.0])");
  EXPECT_EQ(args::text(a, 0), "text");
  EXPECT_EQ(args::integer(a, 1), 2);
  // 4.0 is stored as a floating-point number but has no fraction, so it reads as an integer,
  // unlike the 1.5 refused above.
  EXPECT_EQ(args::integer(a, 6), 4);
  EXPECT_TRUE(args::flag(a, 2));
  EXPECT_DOUBLE_EQ(args::number(a, 3), 1.5);
  EXPECT_EQ(args::texts(a, 4), (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(args::optionalTexts(a, 5).has_value());
  // Index 7 is past the end of the seven elements; for an optional list that means absent, just
  // like the null at index 5.
  EXPECT_FALSE(args::optionalTexts(a, 7).has_value());
}

TEST(OperationTable, RefusesUnknownNamesAndNonArrayArguments) {
  testing::LibraryFixture f;
  const auto& ops = f.lib.operations();
  for (const char* name : {"LaunchPhoto", "SaveNotices", "Jobs", "Cancel", "Backup"})
    EXPECT_TRUE(ops.has(name)) << name;
  EXPECT_THROW(ops.call(common::Context(), "NoSuchOperation", Json::array()), UnknownOperation);
  // The library is not started here, so getting BadArguments shows that the shape of the arguments
  // is checked before the operation touches the catalog.
  EXPECT_THROW(ops.call(common::Context(), "Jobs", Json::object()), BadArguments);
}

TEST(OperationTable, OperationsBeforeStartUpFailCleanly) {
  testing::LibraryFixture f;
  try {
    f.lib.operations().call(common::Context(), "Jobs", Json::array());
    ADD_FAILURE() << "no error";
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "catalog is closed");
  }
}

TEST(OperationTable, OperationsAfterShutdownFailCleanly) {
  testing::LibraryFixture f;
  f.lib.ServiceStartup();
  f.lib.ServiceShutdown();
  f.lib.ServiceShutdown();  // a second shut-down is harmless
  EXPECT_THROW(f.lib.operations().call(common::Context(), "Jobs", Json::array()), common::Error);
}

// Calls are bounded by what they hold once parsed: a body of small values costs far more memory
// than its bytes.
TEST(OperationArguments, CallJSONIsBoundedWhileItIsParsed) {
  auto repeat = [](const std::string& item, size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out + "]";
  };
  // 250,000 ids of 36 characters make 9,000,000 bytes of text and 250,001 values with the array,
  // so this selection stays under both limits.
  const std::string ids = repeat("\"" + std::string(36, 'a') + "\"", 250000);
  // The enclosing array counts as a value itself: kMaxCallValues - 1 zeros just fit and one more
  // is refused. In the last row the key alone fills the text limit and the one-byte value goes
  // over it, which happens only if keys are counted.
  struct Case {
    const char* name;
    std::string text;
    const char* refused;  // null: parsed
  } cases[] = {
      {"a selection of 250,000 photo ids", ids, nullptr},
      {"values up to the limit", repeat("0", kMaxCallValues - 1), nullptr},
      {"one value too many", repeat("0", kMaxCallValues), "the call holds more than 500,000 values"},
      {"small objects", repeat("{}", 3000000), "the call holds more than 500,000 values"},
      {"nested as deep as allowed", std::string(kMaxCallDepth, '[') + std::string(kMaxCallDepth, ']'), nullptr},
      {"nested too deep", std::string(kMaxCallDepth + 1, '[') + std::string(kMaxCallDepth + 1, ']'),
       "the call is nested more than 32 levels deep"},
      {"text up to the limit", "[\"" + std::string(kMaxCallTextBytes, 'x') + "\"]", nullptr},
      {"text in keys counts", "[{\"" + std::string(kMaxCallTextBytes, 'k') + "\":\"v\"}]",
       "the call holds more than 16 MiB of text"},
  };
  for (const auto& c : cases) {
    if (!c.refused) {
      auto v = parseCallJSON(c.text);
      ASSERT_TRUE(v) << c.name;
      // An accepted call must come out the same as from the plain parser, so the limits may refuse
      // input but not alter it.
      EXPECT_EQ(v->dump(), Json::parse(c.text).dump()) << c.name;
      continue;
    }
    try {
      parseCallJSON(c.text);
      ADD_FAILURE() << c.name << ": parsed";
    } catch (const BadArguments& e) {
      EXPECT_STREQ(e.what(), c.refused) << c.name;
    }
  }
  // Malformed text gives an empty result, whereas breaking a limit throws BadArguments; callers
  // have to handle both.
  EXPECT_FALSE(parseCallJSON("[1,"));
  EXPECT_FALSE(parseCallJSON("[] []"));
}

}  // namespace
}  // namespace ondalux::app
