#include "vemocommon/utils/backend_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "vemocommon/exceptions/exceptions.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::utils;

TEST(BackendConfig, WrittenAndHandMadeFormsReadAlike) {
  auto c = parse_backend_config(
      "# -*- coding: utf-8 -*-\n\nmodule = 'JSONRPC'\n"
      "config = {\n"
      "    \"username\": u'depot.example.org',  # the depot\n"
      "    'password': \"se#cret\\u00e9\",\n"
      "    \"address\": \"https://config.example.org:4447/rpc\",\n"
      "    \"timeout\": 5, \"ratio\": 0.5, \"verify\": True, \"old\": False, \"none\": null,\n"
      "    \"list\": [1, 'a', ],\n"
      "}\n");
  EXPECT_EQ(c.module, "JSONRPC");
  EXPECT_EQ(c.config.at("username"), Value("depot.example.org"));
  EXPECT_EQ(c.config.at("password"), Value("se#cret\xc3\xa9"));
  EXPECT_EQ(c.config.at("timeout"), Value(5));
  EXPECT_EQ(c.config.at("ratio"), Value(0.5));
  EXPECT_EQ(c.config.at("verify"), Value(true));
  EXPECT_EQ(c.config.at("old"), Value(false));
  EXPECT_TRUE(c.config.at("none").is_null());
  EXPECT_EQ(c.config.at("list"), Value::list({1, "a"}));
  EXPECT_EQ(c.config.at_index(0).first, "username");  // the file's order
}

TEST(BackendConfig, NoMapAndNoModule) {
  auto c = parse_backend_config("# only comments\n\n");
  EXPECT_EQ(c.module, "");
  EXPECT_TRUE(c.config.empty());
  EXPECT_EQ(parse_backend_config("config = {}").config.size(), 0u);
  auto only_module = parse_backend_config("module = 'File'\n");
  EXPECT_EQ(only_module.module, "File");
  EXPECT_TRUE(only_module.config.empty());
  EXPECT_EQ(parse_backend_config("  module=\"MySQL\"  # the database\n").module, "MySQL");
}

TEST(BackendConfig, CodeIsNeverExecutedButRefused) {
  for (const char* text :
       {"import os\nconfig = {}\n", "config = {'a': os.system('x')}\n", "config = {'a': 1} + {}\n",
        "config = ['a']\n", "config = {'a' 1}\n", "module = JSONRPC\n", "module = 'a' + 'b'\n",
        "module = '\n", "config = {'a': 'unterminated}\n"}) {
    EXPECT_THROW(parse_backend_config(text), ValueError) << text;
  }
}

TEST(BackendConfig, FileReading) {
  auto dir =
      std::filesystem::temp_directory_path() / ("vemo-backend-conf-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(read_backend_config_file((dir / "missing.conf").string()).empty());
  std::ofstream(dir / "mysql.conf") << "module = 'MySQL'\nconfig = {\"address\": \"db\",}\n";
  EXPECT_EQ(read_backend_config_file((dir / "mysql.conf").string()).at("address"), Value("db"));
  std::ofstream(dir / "bad.conf") << "module = 'MySQL'\nconfig = {\"address\": db}\n";
  EXPECT_THROW(read_backend_config_file((dir / "bad.conf").string()), ValueError);
  std::filesystem::remove_all(dir);
}

}  // namespace
