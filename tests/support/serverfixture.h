// A test of the real server on a data folder of its own, linked to a stand-in of the web
// application: the server started, the requests made over the link, and rows put in its records
// (the table pets(n), as records.h reads it back). For the end-to-end tests, which are built with
// VELNOR_SERVER_BIN naming the program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fakeapp.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace velnor::test {

class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture() { std::filesystem::create_directories(data_); }

  // The server run on data_, once it has said hello and is connected.
  std::unique_ptr<Process> start(const std::map<std::string, std::string>& env = {}) {
    auto p = std::make_unique<Process>(VELNOR_SERVER_BIN,
                                       std::vector<std::string>{"run", "--data", data_.string(), "--port", "0"}, env);
    EXPECT_TRUE(fake_.nextHello()) << p->out() << p->err();
    EXPECT_TRUE(p->waitForOut("connected to Velnor")) << p->out();
    return p;
  }
  // The answer to a request of `body` (its fields but the id), or "(no answer)".
  std::string ask(const std::string& body) {
    const std::string id = std::to_string(++id_);
    EXPECT_TRUE(fake_.send("{\"id\":" + id + "," + body + "}"));
    return fake_.waitAnswer(id, std::chrono::minutes(1)).value_or("(no answer)");
  }
  // The rows from..to into pets, in one statement.
  void insert(int from, int to) {
    const auto a = ask(R"~("op":"exec","c":"m","sql":"WITH RECURSIVE k(n) AS (SELECT )~" + std::to_string(from) +
                       R"~( UNION ALL SELECT n + 1 FROM k WHERE n < )~" + std::to_string(to) +
                       R"~() INSERT INTO pets SELECT n FROM k")~");
    EXPECT_NE(a.find("\"ok\":true"), std::string::npos) << a;
  }

  TempDir dir_;
  std::filesystem::path data_ = dir_ / "data";
  FakeApp fake_;
  int id_ = 0;
  const int noPage_ = [] {
    FakeApp gone;  // a port where no server's page answers
    return gone.port();
  }();
};

}  // namespace velnor::test
