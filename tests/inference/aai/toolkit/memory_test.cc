/*
 * Covers the base services of the toolkit: aligned allocation, the growing vector with
 * caller-supplied callbacks, MD5, result messages and the error report. Allocation tests look at
 * the refused lengths as well as at the bytes kept or cleared. The vector tests count destroy
 * calls in a global counter, which has to be reset before each count. MD5 is compared with known
 * digests in two implementations, and the report is read back from the log.
 */
#include "inference/aai/toolkit/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "base/md5.h"
#include "inference/aai/toolkit/md5.h"
#include "inference/aai/toolkit/status.h"
#include "inference/aai/toolkit/vector.h"
#include "support/log_capture.h"

namespace {

TEST(AaiMemory, AlignsAndRefusesEmptyOrOverflowingLengths) {
  EXPECT_EQ(aai_malloc(0), nullptr);
  EXPECT_EQ(aai_malloc(-5), nullptr);
  EXPECT_EQ(aai_malloc(INT64_MAX), nullptr);
  for (int64_t length : {1, 7, 32, 33, 4096}) {
    void* block = aai_malloc(length);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 32, 0u);
    std::memset(block, 0xab, static_cast<size_t>(length));
    aai_free(block);
  }
  aai_free(nullptr);
}

TEST(AaiMemory, CallocClearsAndChecksTheProduct) {
  EXPECT_EQ(aai_calloc(3, 0), nullptr);
  EXPECT_EQ(aai_calloc(-1, 8), nullptr);
  // A product beyond 64 bits must fail instead of wrapping to a small block.
  EXPECT_EQ(aai_calloc(INT64_C(1) << 40, INT64_C(1) << 30), nullptr);
  EXPECT_EQ(aai_calloc(INT64_C(3074457345618258603), 6), nullptr);
  auto* block = static_cast<uint8_t*>(aai_calloc(4, 8));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(block[i], 0);
  aai_free(block);
}

TEST(AaiMemory, ReallocGrowsOnlyAndKeepsTheBytes) {
  auto* p = static_cast<uint8_t*>(aai_malloc(16));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; ++i) p[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(aai_realloc(p, 16), p);
  EXPECT_EQ(aai_realloc(p, 3), p);
  // A length of 0 neither frees nor shrinks the block, so p still belongs to the caller after this
  // call.
  EXPECT_EQ(aai_realloc(p, 0), p);
  auto* q = static_cast<uint8_t*>(aai_realloc(p, 1000));
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(q[i], i);
  // Growing hands ownership from p to q, so only q is freed here.
  aai_free(q);
  EXPECT_EQ(aai_realloc(nullptr, 0), nullptr);
  void* fresh = aai_realloc(nullptr, 8);
  EXPECT_NE(fresh, nullptr);
  aai_free(fresh);
}

TEST(AaiMemory, ClockReadsMillisecondsSinceTheEpoch) {
  const double now = aai_get_time_ms();
  EXPECT_GT(now, 1.6e12);  // after 2020
  EXPECT_GE(aai_get_time_ms(), now);
}

int g_destroyed = 0;
void CountDestroy(void*) { ++g_destroyed; }
// Doubles the value so that the result differs from a plain byte copy, which shows that the vector
// went through this function. The size argument is ignored, so it suits int32_t elements only.
void DoubleCopy(void* to, const void* from, uint64_t) {
  *static_cast<int32_t*>(to) = 2 * *static_cast<const int32_t*>(from);
}

TEST(AaiVector, GrowsByDoublingFromEightAndDestroysEachElement) {
  const aai_vector_template tmpl{sizeof(int32_t), 7, nullptr, CountDestroy};
  aai_vector* v = aai_vector_create(&tmpl);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->capacity, 0);
  EXPECT_EQ(v->spare, 7u);
  for (int32_t i = 0; i < 9; ++i) {
    ASSERT_EQ(aai_vector_push_back(v, &i), 0);
    // The first push allocates 8 places, the next seven fill them, and the ninth doubles the
    // capacity to 16.
    EXPECT_EQ(v->capacity, i == 0 ? 8 : (i < 8 ? 8 : 16));
  }
  EXPECT_EQ(v->count, 9);
  for (int32_t i = 0; i < 9; ++i) EXPECT_EQ(static_cast<int32_t*>(v->data)[i], i);
  g_destroyed = 0;
  EXPECT_EQ(aai_vector_destroy(&v), 0);
  EXPECT_EQ(v, nullptr);
  // Destroy runs for the 9 stored elements and not for the 16 places.
  EXPECT_EQ(g_destroyed, 9);
  EXPECT_EQ(aai_vector_destroy(&v), 1);
  EXPECT_EQ(aai_vector_destroy(nullptr), 1);
}

TEST(AaiVector, UsesTheCopyFunctionAndSkipsDestroyWhenEmpty) {
  const aai_vector_template tmpl{sizeof(int32_t), 0, DoubleCopy, CountDestroy};
  aai_vector* v = aai_vector_create(&tmpl);
  const int32_t x = 21;
  ASSERT_EQ(aai_vector_push_back(v, &x), 0);
  EXPECT_EQ(static_cast<int32_t*>(v->data)[0], 42);
  aai_vector_destroy(&v);

  aai_vector* empty = aai_vector_create(&tmpl);
  // Destroying v above has already counted one element, so the counter starts again at 0.
  g_destroyed = 0;
  aai_vector_destroy(&empty);
  EXPECT_EQ(g_destroyed, 0);
}

// Reads exactly 16 bytes and writes the high half of each first: 0xd4 becomes "d4".
std::string Hex(const uint8_t* digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) s += {kDigits[digest[i] >> 4], kDigits[digest[i] & 15]};
  return s;
}

TEST(AaiMd5, MatchesTheReferenceDigests) {
  // The lengths 0, 3, 56 and 80 cover an empty message, a short one, padding that spills into a
  // second block and a message longer than the 64-byte block.
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      // 56 bytes: the length no longer fits the first block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "8215ef0796a20bcaaae116d3876c664a"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t digest[16];
    ASSERT_EQ(aai_md5(digest, reinterpret_cast<const uint8_t*>(c.text),
                      static_cast<int32_t>(std::strlen(c.text))),
              0);
    EXPECT_EQ(Hex(digest), c.digest);
    EXPECT_EQ(avbase::Md5Hex({reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text)}),
              c.digest);
  }
  uint8_t digest[16];
  EXPECT_EQ(aai_md5(nullptr, digest, 1), 1);
  EXPECT_EQ(aai_md5(digest, nullptr, 1), 1);
}

TEST(AaiStatus, PairsResultsWithMessagesByCode) {
  // The error code is the row in this table counted from 0: result 4 is row 3, and 257 is row 10.
  // The text is compared in full, trailing space included.
  const struct {
    int result;
    const char* message;
  } cases[] = {
      {0, "Good! Normal return!"},
      {1, "Your input params are wrong!"},
      {2, "Allocating memory failure! "},
      {4, "Current version can not support!"},
      {8, "Opening file errors!"},
      {16, "Data are uninitialized!"},
      {32, "Unknown error!"},
      {64, "Arriving the end of the file!"},
      {128, "Data are waiting!"},
      {256, "Data length is not enough!"},
      {257, "Data was already exits!"},
      {258, "Data not found!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    ASSERT_NE(aai_result_message(c.result), nullptr);
    EXPECT_STREQ(aai_result_message(c.result), c.message);
  }
  EXPECT_EQ(aai_error_code_of_result(4), 3);
  EXPECT_EQ(aai_error_code_of_result(257), 10);
  EXPECT_EQ(aai_result_message(512), nullptr);
  // Results are not bit sets: 3 is not read as 1 and 2 together and has no message.
  EXPECT_EQ(aai_result_message(3), nullptr);
  EXPECT_STREQ(aai_error_messages[12], "Faled to lock thread");
}

TEST(AaiStatus, WritesTheReportToTheLibrarysLog) {
  nexo::test::LogCapture log(rtc::LS_ERROR);
  testing::internal::CaptureStderr();
  aai_report_error("Data not found!", "src/matrix/aai_tensor.c", 42);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the application's log settings decide
  EXPECT_EQ(log.Said("aai"),
            "Error occurred: Data not found! \nError position:\nFile:src/matrix/aai_tensor.c:42\n");
}

}  // namespace
