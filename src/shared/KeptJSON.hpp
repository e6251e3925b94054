#pragma once

// Encoded forms of the model kept between reads. A ChangeCount moves on
// every change of the objects it covers, under the changed object's lock; a
// form encoded after the count was read stays current while the count has
// not moved, so a reader that finds the count where the kept form was made
// hands out the kept bytes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "helpers/Error.hpp"
#include "helpers/Json.hpp"

namespace shared {

class ChangeCount {
 public:
  // Called under the lock of the object that changes.
  void Count() { n_.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t Now() const { return n_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> n_{1};  // 0 is the count of no kept form
};

// Changes of the settings sections that change only when settings are
// applied or uploaded: cooldown, user interface and plots.
ChangeCount& SectionChanges();

// One kept form: `make()` gives the record to encode, and is read only when
// the count has moved since the kept form was made. An encoding failure (a
// non-finite number) is returned and nothing is kept.
class KeptJSON {
 public:
  template <class Make>
  helpers::Result<std::shared_ptr<const std::string>> Get(const ChangeCount& changes, Make&& make) const {
    // The count is read before the object is: a change that lands while it
    // is read moves the count past what the form is kept under.
    const std::uint64_t count = changes.Now();
    {
      std::lock_guard lk(mu_);
      if (json_ && count_ == count) return json_;
    }
    auto json = helpers::json::Encode(std::forward<Make>(make)());
    if (!json) return json.Err();
    // Kept while the model stands still: the bytes, not the writer's room
    // to grow (up to as much again).
    json->shrink_to_fit();
    auto encoded = std::make_shared<const std::string>(std::move(*json));
    std::lock_guard lk(mu_);
    if (count >= count_) {
      count_ = count;
      json_ = encoded;
    }
    return encoded;
  }

 private:
  mutable std::mutex mu_;  // guards the two below only
  mutable std::uint64_t count_ = 0;
  mutable std::shared_ptr<const std::string> json_;
};

}  // namespace shared
