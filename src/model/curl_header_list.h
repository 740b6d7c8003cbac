// The owner of one libcurl header list, freed with it.
#ifndef BRELK_MODEL_CURL_HEADER_LIST_H_
#define BRELK_MODEL_CURL_HEADER_LIST_H_

#include <string>

#include <curl/curl.h>

namespace brelk {

class CurlHeaderList {
 public:
  CurlHeaderList() = default;
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;
  ~CurlHeaderList() { curl_slist_free_all(list_); }

  // False when libcurl could not take the line; the list stays as it was.
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (!next) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace brelk

#endif  // BRELK_MODEL_CURL_HEADER_LIST_H_
