// The stores' one shape: copy → change → write whole → publish, nothing
// published when the write fails or the change is dropped.
#include "core/published.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/run_async.hpp"

namespace varnhold {
namespace {

namespace asio = boost::asio;
using List = std::vector<std::string>;

// A file that records what was written, and fails while `broken`.
struct FakeFile {
  std::vector<List> writes;
  bool broken = false;

  Published<List>::Write writer() {
    return [this](const List& list) -> asio::awaitable<Result<void>> {
      if (broken) co_return fail("disk full");
      writes.push_back(list);
      co_return Result<void>{};
    };
  }
};

TEST(Published, ACommitWritesTheWholeCopyThenPublishesIt) {
  FakeFile file;
  Published<List> published(List{"a"}, file.writer());
  const auto before = published.snapshot();

  auto committed = test::run_async([&]() -> asio::awaitable<Result<void>> {
    auto change = co_await published.begin_change();
    change.value().push_back("b");
    // Readers still see the old value while the change is open.
    EXPECT_EQ(*published.snapshot(), List{"a"});
    auto done = co_await change.commit();
    auto again = co_await change.commit();
    EXPECT_FALSE(again.has_value()) << "a change commits once";
    co_return done;
  }());
  ASSERT_TRUE(committed.has_value()) << committed.error().message;
  EXPECT_EQ(file.writes, (std::vector<List>{{"a", "b"}}));
  EXPECT_EQ(*published.snapshot(), (List{"a", "b"}));
  EXPECT_EQ(*before, List{"a"}) << "an old snapshot stays as it was";
}

TEST(Published, AFailedWriteOrADroppedChangePublishesNothing) {
  FakeFile file;
  Published<List> published(List{"a"}, file.writer());
  const auto before = published.snapshot();

  file.broken = true;
  auto failed = test::run_async([&]() -> asio::awaitable<Result<void>> {
    auto change = co_await published.begin_change();
    change.value().clear();
    co_return co_await change.commit();
  }());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "disk full");
  EXPECT_EQ(published.snapshot(), before);

  file.broken = false;
  test::run_async([&]() -> asio::awaitable<bool> {
    auto change = co_await published.begin_change();
    change.value().push_back("never");
    co_return true;
  }());
  EXPECT_EQ(published.snapshot(), before);
  EXPECT_TRUE(file.writes.empty());

  // The lock was given back each time: the current value can be written again.
  auto rewritten = test::run_async(published.write_current());
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(file.writes, (std::vector<List>{{"a"}}));
  EXPECT_EQ(published.snapshot(), before) << "writing again publishes nothing new";
}

}  // namespace
}  // namespace varnhold
