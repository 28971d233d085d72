#pragma once

// A pool for the tests that look at the statements the store issues.

#include "internal/receiver/db/pool.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::store::testing {

// A pool that records the statements it is given and answers every query with
// one row holding `count`.
class RecordingPool final : public db::Pool {
 public:
  explicit RecordingPool(int64_t count) : count_(count) {}

  struct Call {
    std::string sql;
    std::vector<db::Value> args;
  };
  std::vector<Call> calls;

  Result<void> Exec(const Context&, std::string_view sql, std::span<const db::Value> args) override {
    calls.push_back({std::string(sql), {args.begin(), args.end()}});
    return {};
  }
  Result<void> Query(const Context&, std::string_view sql, std::span<const db::Value> args,
                     const db::RowFunc& on_row) override {
    calls.push_back({std::string(sql), {args.begin(), args.end()}});
    CountRow row(count_);
    return on_row(row);
  }
  Result<void> Close() override { return {}; }

 private:
  class CountRow final : public db::Row {
   public:
    explicit CountRow(int64_t n) : n_(n) {}
    int Columns() const override { return 1; }
    bool IsNull(int) const override { return false; }
    Result<int64_t> Int(int) const override { return n_; }
    Result<std::string> Text(int) const override { return std::to_string(n_); }

   private:
    int64_t n_;
  };
  int64_t count_;
};

}  // namespace tarnwick::store::testing
