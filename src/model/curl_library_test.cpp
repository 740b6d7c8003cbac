/*
 * Checks both ways into the lazily opened libcurl: probing a named file, and ordinary curl calls
 * that are forwarded to the opened library. The second test loads the library first, because a
 * failed load would otherwise show up only as a null handle and error codes.
 */
#include "model/curl_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <curl/curl.h>

namespace brelk {
namespace {

using ::testing::HasSubstr;

struct Probe {
  std::string file;
  std::string problem;  // a part of the error; empty: the file is libcurl
};

TEST(CurlLibraryTest, NamesTheFileThatCannotServeAsLibcurl) {
  // libc.so.6 can be opened but has no curl functions, so the error names curl_global_init, the
  // first one looked for.
  const Probe probes[] = {
      {"libcurl-gnutls.so.4", ""},
      {"libbrelk-no-such-library.so.0",
       "не удалось загрузить библиотеку HTTP-клиента libbrelk-no-such-library.so.0: "},
      {"libc.so.6", "библиотека HTTP-клиента libc.so.6 не подходит: в ней нет функции curl_global_init"},
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.file);
    const Status status = probe_curl_library(probe.file);
    if (probe.problem.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message();
    } else {
      ASSERT_FALSE(status.ok());
      // The loader's own words after the colon differ between systems, so only the part before
      // them is compared.
      EXPECT_THAT(status.error().message(), HasSubstr(probe.problem));
    }
  }
}

TEST(CurlLibraryTest, CallsReachTheOpenedLibrary) {
  ASSERT_TRUE(load_curl_library().ok());
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
  EXPECT_STREQ(curl_multi_strerror(CURLM_BAD_HANDLE), "Invalid multi handle");
  // Each kind of option argument arrives as libcurl reads it: a long, a
  // pointer (read back), an offset; values out of range come back refused.
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_PORT, 8080L), CURLE_OK);
  // 70000 is above 65535, the highest port, and libcurl itself refuses it.
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_PORT, 70000L), CURLE_BAD_FUNCTION_ARGUMENT);
  int owner = 0;
  void* back = nullptr;
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_PRIVATE, &owner), CURLE_OK);
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_PRIVATE, &back), CURLE_OK);
  EXPECT_EQ(back, &owner);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(3)), CURLE_OK);
  // Below zero libcurl accepts only -1 here, so -5 is refused.
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-5)),
            CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "gopher-nonsense"),
            CURLE_UNSUPPORTED_PROTOCOL);
  curl_easy_cleanup(handle);
}

}  // namespace
}  // namespace brelk
