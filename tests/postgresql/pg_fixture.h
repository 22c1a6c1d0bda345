// A real PostgreSQL for the tests: the suite's shared server (started by
// the CTest fixture "postgres", or by this process when run alone), or a
// cluster of a test's own that it may stop and start; a database of its own
// for each test; and libpq, linked here, to look at what the store wrote.
#ifndef RAVLIN_TESTS_POSTGRESQL_PG_FIXTURE_H
#define RAVLIN_TESTS_POSTGRESQL_PG_FIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ravlin_test {

// A loopback port that was free a moment ago, with nothing listening.
inline int unused_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no free port";
  }
  ::close(s);
  return ntohs(address.sin_port);
}

// One cluster, stopped by its pid when the object goes.
class pg_cluster {
 public:
  // Starts a cluster in folder (below RAVLIN_PG_ROOT).
  explicit pg_cluster(const std::string& name) : dir_(std::string(RAVLIN_PG_ROOT) + "/" + name) {
    stop();  // a cluster an earlier run left
    std::system(("rm -rf " + dir_).c_str());
    start();
  }
  // Uses the cluster already running in dir.
  pg_cluster(const std::string& dir, int port) : dir_(dir), port_(port), owned_(false) {}
  ~pg_cluster() {
    if (!owned_) return;
    stop();
    std::system(("rm -rf " + dir_).c_str());
  }
  pg_cluster(const pg_cluster&) = delete;
  pg_cluster& operator=(const pg_cluster&) = delete;

  int port() const { return port_; }
  // Starts the server (again, after stop: on the same port).
  void start() {
    std::FILE* out = ::popen((script() + " start " + dir_ + " 2>&1").c_str(), "r");
    ASSERT_NE(nullptr, out);
    char text[4096] = {};
    const std::size_t read = std::fread(text, 1, sizeof text - 1, out);
    const int status = ::pclose(out);
    ASSERT_EQ(0, status) << std::string(text, read);
    port_ = std::atoi(text);
    ASSERT_GT(port_, 0) << text;
  }
  void stop() { std::system((script() + " stop " + dir_).c_str()); }

  std::string uri(const std::string& database, const std::string& user = "ravlin",
                  const std::string& password = std::string()) const {
    return "postgresql://" + user + (password.empty() ? "" : ":" + password) +
           "@127.0.0.1:" + std::to_string(port_) + "/" + database;
  }

 private:
  static std::string script() { return std::string("sh ") + RAVLIN_PG_SCRIPT; }

  std::string dir_;
  int port_ = 0;
  bool owned_ = true;
};

// The suite's shared server.
inline pg_cluster& shared_cluster() {
  static std::unique_ptr<pg_cluster> cluster = [] {
    const std::string dir = std::string(RAVLIN_PG_ROOT) + "/shared";
    std::ifstream port_file(dir + "/port");
    int port = 0;
    if (std::getenv("RAVLIN_PG_SHARED") != nullptr && port_file >> port && port > 0) {
      return std::unique_ptr<pg_cluster>(new pg_cluster(dir, port));
    }
    return std::unique_ptr<pg_cluster>(new pg_cluster("alone-" + std::to_string(::getpid())));
  }();
  return *cluster;
}

// A libpq connection of the test's own.
class pg_client {
 public:
  explicit pg_client(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) ADD_FAILURE() << uri << ": " << PQerrorMessage(conn_);
  }
  ~pg_client() { PQfinish(conn_); }
  pg_client(const pg_client&) = delete;
  pg_client& operator=(const pg_client&) = delete;

  PGconn* get() const { return conn_; }
  bool exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
    PQclear(r);
    return ok;
  }
  // Every row of sql, each column as text (NULL as "").
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> found;
    PGresult* r = PQexec(conn_, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
    } else {
      for (int row = 0; row < PQntuples(r); ++row) {
        std::vector<std::string> columns;
        for (int column = 0; column < PQnfields(r); ++column) {
          columns.emplace_back(PQgetvalue(r, row, column),
                               static_cast<std::size_t>(PQgetlength(r, row, column)));
        }
        found.push_back(columns);
      }
    }
    PQclear(r);
    return found;
  }
  std::string scalar(const std::string& sql) {
    const auto found = rows(sql);
    return found.empty() || found[0].empty() ? std::string() : found[0][0];
  }

 private:
  PGconn* conn_;
};

// A new, empty database on cluster, for one test.
inline std::string fresh_database(pg_cluster& cluster) {
  static std::atomic<int> count{0};
  const std::string name = "t_" + std::to_string(::getpid()) + "_" + std::to_string(++count);
  pg_client admin(cluster.uri("postgres"));
  admin.exec("DROP DATABASE IF EXISTS " + name);
  admin.exec("CREATE DATABASE " + name);
  return name;
}

}  // namespace ravlin_test

#endif
