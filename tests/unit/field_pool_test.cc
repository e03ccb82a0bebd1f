// The per-thread memory of head fields: what it keeps, and what it leaves
// to the general allocator.
#include "http/field-pool.h"

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

#include <string>
#include <vector>

namespace revazov {
namespace {

struct Reuse {
  char const* name;
  std::size_t given;   // size of the block given back
  std::size_t taken;   // size asked for next
  bool kept;           // the block given back is kept
  bool serves;         // and serves the next one
};
constexpr Reuse reuses[] = {
    {"the same size", 100, 100, true, true},
    {"a smaller size of the same class", 128, 65, true, true},
    {"one byte", 1, 64, true, true},
    {"the next class up", 64, 65, true, false},
    {"the largest kept size", 512, 512, true, true},
    {"past the kept sizes", 513, 513, false, false},
};

TEST(FieldPool, ServesAGivenBackBlockOnlyForItsSizeClass) {
  for (auto const& c : reuses) {
    SCOPED_TRACE(c.name);
    FieldPool pool;
    void* block = pool.take(c.given);
    pool.give(block, c.given);
    ASSERT_EQ(pool.kept(), c.kept ? 1u : 0u);
    void* next = pool.take(c.taken);
    EXPECT_EQ(pool.kept(), c.kept && !c.serves ? 1u : 0u);
    if (c.serves) {
      EXPECT_EQ(next, block);
    }
    pool.give(next, c.taken);
    pool.release();
  }
}

TEST(FieldPool, KeepsABoundedNumberOfBlocksPerSize) {
  FieldPool pool;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < FieldPool::keptPerClass + 10; ++i) blocks.push_back(pool.take(200));
  for (auto* b : blocks) pool.give(b, 200);
  EXPECT_EQ(pool.kept(), FieldPool::keptPerClass);
  for (std::size_t i = 0; i < 10; ++i) pool.give(pool.take(1000), 1000);
  EXPECT_EQ(pool.kept(), FieldPool::keptPerClass);
  pool.release();
  EXPECT_EQ(pool.kept(), 0u);
}

// Beast's fields on the pool: a head built after another takes the memory
// the first gave back, and reads back as it was set.
TEST(FieldPool, BeastFieldsReuseTheMemoryOfTheHeadBefore) {
  using Fields = boost::beast::http::basic_fields<FieldAllocator<char>>;
  auto const fill = [](Fields& f) {
    f.insert(boost::beast::http::field::cache_control, "no-store");
    f.insert("X-Frame-Options", "DENY");
    f.insert("Content-Security-Policy", std::string(300, 'x'));
  };
  { Fields first; fill(first); }
  auto const keptBefore = FieldPool::local().kept();
  ASSERT_GE(keptBefore, 3u);
  Fields second;
  fill(second);
  EXPECT_EQ(FieldPool::local().kept(), keptBefore - 3);
  EXPECT_EQ(second["X-Frame-Options"], "DENY");
  EXPECT_EQ(second["Content-Security-Policy"].size(), 300u);
}

}  // namespace
}  // namespace revazov
