/*
 * Checks split_target: the path ends at the first '?', the query is the raw rest without decoding,
 * and an absolute-form target drops scheme and authority, giving "/" when no path follows.
 */
#include "http/transport.hpp"

#include <gtest/gtest.h>

using lm::http::split_target;

TEST(SplitTarget, PathAndRawQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"/", "/", ""},
      {"/ping?ts=0.123", "/ping", "ts=0.123"},
      {"/download?bytes=1&bytes=2", "/download", "bytes=1&bytes=2"},
      {"/a?", "/a", ""},
      {"/a?b?c", "/a", "b?c"},
      {"/ping/", "/ping/", ""},
      {"/x%20y?q=%20", "/x%20y", "q=%20"},
      {"http://host:8080/ping?x=1", "/ping", "x=1"},
      {"http://host:8080", "/", ""},
      {"*", "*", ""},
  };
  for (const Case& c : cases) {
    auto t = split_target(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
  }
}
