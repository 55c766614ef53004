// RAII owners for libbson / libmongoc handles: each destroys its handle with
// the driver's own function. Owners are movable, not copyable; a handle is
// used by one thread at a time (Pool hands clients from thread to thread).
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <utility>

namespace dravik::service::mongodb::internal {

template <class T, void (*Destroy)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p != nullptr) Destroy(p);
  }
};

using UriPtr = std::unique_ptr<mongoc_uri_t, Deleter<mongoc_uri_t, mongoc_uri_destroy>>;
using ClientPtr = std::unique_ptr<mongoc_client_t, Deleter<mongoc_client_t, mongoc_client_destroy>>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, Deleter<mongoc_collection_t, mongoc_collection_destroy>>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, Deleter<mongoc_cursor_t, mongoc_cursor_destroy>>;

// An owned heap document. Not a unique_ptr: bson_t's alignment attribute
// would be dropped (and warned about) as a template argument.
class BsonPtr {
 public:
  BsonPtr() = default;
  explicit BsonPtr(bson_t* doc) : doc_(doc) {}
  ~BsonPtr() {
    if (doc_ != nullptr) bson_destroy(doc_);
  }
  BsonPtr(BsonPtr&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
  BsonPtr& operator=(BsonPtr&& other) noexcept {
    if (this != &other) {
      if (doc_ != nullptr) bson_destroy(doc_);
      doc_ = std::exchange(other.doc_, nullptr);
    }
    return *this;
  }

  bson_t* get() const { return doc_; }
  bson_t& operator*() const { return *doc_; }
  explicit operator bool() const { return doc_ != nullptr; }

 private:
  bson_t* doc_ = nullptr;
};

inline BsonPtr NewBson() { return BsonPtr(bson_new()); }

// A reply document that the driver initialises (or leaves for us to destroy
// on failure, which its contract also asks for).
class Reply {
 public:
  Reply() { bson_init(&doc_); }
  ~Reply() { bson_destroy(&doc_); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // For the driver's out-parameter: the driver initialises it again.
  bson_t* out() {
    bson_destroy(&doc_);
    return &doc_;
  }
  const bson_t& doc() const { return doc_; }

 private:
  bson_t doc_;
};

}  // namespace dravik::service::mongodb::internal
