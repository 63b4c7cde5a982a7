/*
 * Checks the store's lookups, text conversion and overwriting on local Manager objects, and its
 * locking with several threads; the process-wide instance is only compared with itself.
 */
#include "common/config/config.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace config {
namespace {

TEST(ConfigStore, GetAndGetString) {
  Manager store;
  EXPECT_FALSE(store.Get("absent").has_value());
  EXPECT_EQ(store.GetString("absent"), "");
  store.Set("text", std::string("value"));
  store.Set("flag", true);
  store.Set("number", std::int64_t{42});
  store.Set("record", std::vector<int>{1});
  EXPECT_EQ(store.GetString("text"), "value");
  EXPECT_EQ(store.GetString("flag"), "true");
  EXPECT_EQ(store.GetString("number"), "42");
  EXPECT_EQ(store.GetString("record"), "");
  // any_cast to a value throws on a wrong type, so this also proves the record kept its type.
  EXPECT_EQ(std::any_cast<std::vector<int>>(*store.Get("record")).size(), 1u);
  store.Set("text", std::string("new"));
  EXPECT_EQ(store.GetString("text"), "new");
  EXPECT_EQ(&GetConfigInstance(), &GetConfigInstance());
}

TEST(ConfigStore, ConcurrentWritersAndReaders) {
  Manager store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 500; ++i) {
        // Keys k0 to k6 are written with one to four letters. A reader sees a whole value or,
        // before the first write, the empty text, so never more than 4.
        store.Set("k" + std::to_string(i % 7), std::string(static_cast<std::size_t>(t + 1), 'x'));
        EXPECT_LE(store.GetString("k" + std::to_string(i % 5)).size(), 4u);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace config
