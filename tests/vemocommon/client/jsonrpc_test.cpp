// JSON-RPC of the service client against the fake management service (aiohttp, which undoes
// and encodes the bodies with Python's lz4, gzip, zlib and msgpack), and the method description
// reader that the interface rests on.
#include "vemocommon/client/jsonrpc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service_peers.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/method_description.hpp"
#include "vemocommon/types/regex.hpp"

namespace {

using namespace vemocommon;
using namespace service_peers;
using client::JsonRpcOptions;
using client::ServiceClient;
using objects::Node;

class JsonRpc : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::TempDir("rpc_certs");
    ca_ = make_ca(dir_->path(), "Service CA");
    server_ = make_cert(dir_->path(), ca_, "localhost");
  }
  static void TearDownTestSuite() { delete dir_; }

  std::unique_ptr<FakeService> start(const std::string& server_header) {
    return std::make_unique<FakeService>(tmp_.path(), server_,
                                         std::vector<std::string>{"--server-header", server_header},
                                         "svc" + std::to_string(++started_));
  }
  client::ServiceClientOptions options(bool methods = false, bool objects = false) {
    client::ServiceClientOptions o;
    o.ca_cert_file = ca_.cert;
    o.connect_timeout = 5;
    o.jsonrpc_create_methods = methods;
    o.jsonrpc_create_objects = objects;
    return o;
  }
  // The JSON-RPC requests the service got, decoded by the service.
  static std::vector<Map> rpc_records(const FakeService& service) {
    std::vector<Map> out;
    for (const Value& r : service.records())
      if (r.as_map().contains("rpc")) out.push_back(r.as_map());
    return out;
  }
  static Value params_sent(const FakeService& service) {
    return rpc_records(service).back().at("rpc").as_map().at("params");
  }

  static support::TempDir* dir_;
  static KeyPair ca_, server_;
  support::TempDir tmp_{"rpc"};
  int started_ = 0;
};
support::TempDir* JsonRpc::dir_ = nullptr;
KeyPair JsonRpc::ca_, JsonRpc::server_;

Value L(std::initializer_list<Value> items) { return Value(List(items)); }

TEST_F(JsonRpc, BodyFormFollowsTheServerVersion) {
  struct Case {
    std::string server, content_type, encoding, accept_encoding;
  };
  const std::vector<Case> cases = {
      {"vemo-fake 4.2.0.171", "application/msgpack", "lz4", "lz4"},
      {"vemo-fake 4.2.0.100", "application/json", "gzip", "gzip"},
      {"fake-service", "application/json", "", "deflate, gzip, lz4"},
      {"vemo-fake 4.1.0.0", "application/json", "", "deflate, gzip, lz4"},
  };
  const types::Regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (const auto& c : cases) {
    auto service = start(c.server);
    ServiceClient client(Value(service->url()), options());
    const Value params = L({Value(1), Value("ü"), L({Value(2.5), Value()})});
    const Node result = client.jsonrpc("echo", Node(params));
    EXPECT_EQ(result.to_value(), params) << c.server;
    client.jsonrpc("echo", Node(params));
    const auto records = rpc_records(*service);
    ASSERT_EQ(records.size(), 2u) << c.server;
    const Map& headers = records[0].at("headers").as_map();
    EXPECT_EQ(headers.at("Content-Type").as_text(), c.content_type) << c.server;
    EXPECT_EQ(headers.at("Accept").as_text(), c.content_type) << c.server;
    EXPECT_EQ(headers.get("Content-Encoding", Value("")).as_text(), c.encoding) << c.server;
    EXPECT_EQ(headers.at("Accept-Encoding").as_text(), c.accept_encoding) << c.server;
    const Map& rpc = records[0].at("rpc").as_map();
    std::vector<std::string> keys;
    for (const auto& [k, v] : rpc) keys.push_back(k.str());
    EXPECT_THAT(keys, testing::ElementsAre("jsonrpc", "id", "method", "params"));
    EXPECT_EQ(rpc.at("jsonrpc").as_text(), "2.0");
    EXPECT_EQ(rpc.at("method").as_text(), "echo");
    EXPECT_TRUE(uuid4.matches(rpc.at("id").as_text())) << rpc.at("id").as_text();
    EXPECT_NE(rpc.at("id"), records[1].at("rpc").as_map().at("id"));
    client.stop();
  }
}

TEST_F(JsonRpc, RepliesInEveryFormAreUndoneByTheClient) {
  // The reply's own headers decide, whatever the request was.
  auto service = start("fake-service");
  ServiceClient client(Value(service->url()), options());
  for (const std::string method : {"reply_msgpack_lz4", "reply_msgpack", "reply_json_gzip",
                                   "reply_json_deflate", "reply_json_lz4", "reply_msgpack_gzip"}) {
    const Value params = L({Value("x"), Value(int64_t{1} << 40), Value(-3)});
    EXPECT_EQ(client.jsonrpc(method, Node(params)).to_value(), params) << method;
  }
}

TEST_F(JsonRpc, ErrorsOfTheServiceAndOfTheReply) {
  auto service = start("vemo-fake 4.2.0.171");
  ServiceClient client(Value(service->url()), options());
  struct Case {
    std::string method, message;
  };
  const std::vector<Case> rpc_errors = {
      {"fail_error_200", "Host 'x' not found"},
      {"fail_error_500", "Backend failed"},
      {"fail_error_text", "plain error text"},
      {"fail_500_text", "500 - Internal Server Error"},
      {"no_such_method", "Invalid method 'no_such_method'"},
  };
  for (const auto& c : rpc_errors) {
    try {
      client.jsonrpc(c.method);
      ADD_FAILURE() << c.method;
    } catch (const VemoRpcError& e) {
      EXPECT_EQ(e.message(), c.message) << c.method;
    }
  }
  // Replies that cannot be undone or decoded raise the decoder's error, not an RPC error.
  for (const std::string method : {"bad_reply", "truncated_lz4", "truncated_gzip"}) {
    try {
      client.jsonrpc(method);
      ADD_FAILURE() << method;
    } catch (const VemoRpcError& e) {
      ADD_FAILURE() << method << ": " << e.what();
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()), "") << method;
    }
  }
  // The whole reply comes back with its error and raises nothing.
  JsonRpcOptions whole;
  whole.return_result_only = false;
  const Value reply = client.jsonrpc("fail_error_500", Node(), whole).to_value();
  EXPECT_EQ(reply.as_map().at("error").as_map().at("message").as_text(), "Backend failed");
}

TEST_F(JsonRpc, NamedParametersArePlacedByTheInterface) {
  auto service = start("vemo-fake 4.2.0.171");
  ServiceClient client(Value(service->url()), options(true));
  client.connect();
  ASSERT_FALSE(client.jsonrpc_interface().empty());
  struct Case {
    Value given, sent;
  };
  const std::vector<Case> cases = {
      {Value::map({{"b", 7}}), L({Value(), Value(7)})},
      {Value::map({{"c", 1}}), L({Value(), Value(5), Value(1)})},
      {Value::map({{"c", 1}, {"a", "x"}}), L({Value("x"), Value(5), Value(1)})},
      {Value(Map{}), L({})},
  };
  for (const auto& c : cases) {
    client.jsonrpc("echo_abc", Node(c.given));
    EXPECT_EQ(params_sent(*service), c.sent) << c.given.display();
  }
  // The probe places them too: with --interface it connects (and so learns the interface)
  // before it calls.
  const auto probe = run_probe({"service", "jsonrpc", service->url(), "echo_abc",
                                R"({"c":1,"a":"x"})", "--interface", "--ca-file", ca_.cert});
  ASSERT_EQ(probe.rc, 0) << probe.out << probe.err;
  Value echoed;
  for (const Map& r : rpc_records(*service))
    if (r.at("rpc").as_map().at("method").as_text() == "echo_abc")
      echoed = r.at("rpc").as_map().at("params");
  EXPECT_EQ(echoed, L({Value("x"), Value(5), Value(1)}));

  const std::size_t sent_before = rpc_records(*service).size();
  struct Bad {
    std::string method;
    Value params;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {"echo_abc", Value::map({{"d", 1}}), "Invalid param 'd' for method 'echo_abc'"},
      {"unknown_method", Value::map({{"a", 1}}),
       "Method 'unknown_method' not found in interface description"},
  };
  for (const auto& b : bad) {
    try {
      client.jsonrpc(b.method, Node(b.params));
      ADD_FAILURE() << b.method;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
  EXPECT_EQ(rpc_records(*service).size(), sent_before);
  EXPECT_EQ(client.get_jsonrpc_method("echo_abc").as_map().at("defaults"), L({Value(5), Value(6)}));
  try {
    client.get_jsonrpc_method("nope");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Method 'nope' not found in JSON-RPC interface");
  }
  // A reconnect empties the interface first; without method creation it stays empty.
  client.stop();
  ServiceClient plain(Value(service->url()), options(false));
  plain.connect();
  EXPECT_TRUE(plain.jsonrpc_interface().empty());
  EXPECT_THROW(plain.jsonrpc("echo_abc", Node(Value::map({{"b", 1}}))), ValueError);
}

TEST_F(JsonRpc, InstalledMethodsCheckTheirArgumentsBeforeSending) {
  auto service = start("vemo-fake 4.2.0.100");
  ServiceClient client(Value(service->url()), options(true));
  client.connect();
  using Args = objects::Node::NodeList;
  using Kwargs = objects::Node::NodeMap;
  struct Case {
    std::string method;
    Args args;
    Kwargs kwargs;
    Value sent;
  };
  const std::vector<Case> cases = {
      {"echo_abc", {Node(Value(1))}, {}, L({Value(1), Value(5), Value(6)})},
      {"echo_abc", {Node(Value(1))}, {{"c", Node(Value(9))}}, L({Value(1), Value(5), Value(9)})},
      {"echo_varargs",
       {Node(Value(1)), Node(Value(2)), Node(Value(3))},
       {},
       L({Value(1), L({Value(2), Value(3)})})},
      {"echo_varargs", {Node(Value(1))}, {}, L({Value(1), L({})})},
      {"echo_keywords",
       {Node(Value(1))},
       {{"k", Node(Value("v"))}},
       L({Value(1), Value::map({{"k", "v"}})})},
  };
  for (const auto& c : cases) {
    client.call(c.method, c.args, c.kwargs);
    EXPECT_EQ(params_sent(*service), c.sent) << c.method;
  }
  const std::size_t sent_before = rpc_records(*service).size();
  struct Bad {
    std::string method;
    Args args;
    Kwargs kwargs;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {"echo_abc",
       {Node(Value(1)), Node(Value(2)), Node(Value(3)), Node(Value(4))},
       {},
       "echo_abc() takes 3 positional arguments but 4 were given"},
      {"echo_abc", {}, {}, "echo_abc() missing 1 required positional argument: 'a'"},
      {"echo_abc",
       {Node(Value(1))},
       {{"z", Node(Value(1))}},
       "echo_abc() got an unexpected keyword argument 'z'"},
      {"echo_abc",
       {Node(Value(1))},
       {{"a", Node(Value(1))}},
       "echo_abc() got multiple values for argument 'a'"},
  };
  for (const auto& b : bad) {
    try {
      client.call(b.method, b.args, b.kwargs);
      ADD_FAILURE() << b.message;
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
  // backend_getInterface is answered from the stored interface.
  const Value iface = client.call("backend_getInterface", {}, {}).to_value();
  EXPECT_EQ(iface, Value(client.jsonrpc_interface()));
  EXPECT_EQ(rpc_records(*service).size(), sent_before);
  // The description without a name is skipped; the others are there.
  EXPECT_THAT(client.methods().names(),
              testing::IsSupersetOf({"backend_exit", "echo_abc", "host_getObjects"}));

  // On another object the methods act on the client.
  client::RemoteMethods other;
  client.create_jsonrpc_methods(&other);
  other.call("echo_abc", {Node(Value(2))});
  EXPECT_EQ(params_sent(*service), L({Value(2), Value(5), Value(6)}));
  // backend_exit disconnects the client.
  ASSERT_TRUE(client.connected());
  other.call("backend_exit");
  EXPECT_FALSE(client.connected());
}

TEST_F(JsonRpc, ResultsBecomeDataObjectsExceptForHashMethods) {
  auto service = start("vemo-fake 4.2.0.171");
  ServiceClient client(Value(service->url()), options(false, true));
  const Node hosts = client.jsonrpc("host_getObjects");
  ASSERT_TRUE(hosts.is_list());
  ASSERT_EQ(hosts.items().size(), 3u);
  ASSERT_TRUE(hosts.items()[0].is_object());
  EXPECT_EQ(hosts.items()[0].object()->getType(), "VemoClient");
  EXPECT_EQ(hosts.items()[1].object()->get("id").as_text(), "client1.example.org");

  const Node hashes = client.jsonrpc("host_getHashes");
  ASSERT_TRUE(hashes.is_value());
  EXPECT_EQ(hashes.value().as_list()[0].as_map().at("type").as_text(), "VemoClient");

  JsonRpcOptions force;
  force.create_objects = true;
  EXPECT_TRUE(client.jsonrpc("host_getHashes", Node(), force).items()[0].is_object());
  JsonRpcOptions plain;
  plain.create_objects = false;
  EXPECT_TRUE(client.jsonrpc("host_getObjects", Node(), plain).is_value());

  // Objects in the parameters go as their serialised form, with "ident".
  client.jsonrpc("echo", Node::list({hosts.items()[0]}));
  const Value params = params_sent(*service);
  const Map& sent = params.as_list()[0].as_map();
  EXPECT_EQ(sent.at("type").as_text(), "VemoClient");
  EXPECT_EQ(sent.at("ident").as_text(), "client0.example.org");
}

TEST_F(JsonRpc, OldServicesAreLeftByBackendExit) {
  auto service = start("vemo-fake 4.2.0.171");
  ServiceClient client(Value(service->url()), options());
  client.connect();
  client.disconnect();
  const auto records = rpc_records(*service);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().at("rpc").as_map().at("method").as_text(), "backend_exit");
  EXPECT_EQ(records.back().at("headers").as_map().at("Content-Encoding").as_text(), "lz4");
}

TEST(RpcTimeouts, ExactNamesThenPatternsThenTheDefault) {
  EXPECT_EQ(client::get_rpc_timeout("depot_installPackage"), 14400);
  EXPECT_EQ(client::get_rpc_timeout("depot_librsyncPatchFile"), 86400);
  EXPECT_EQ(client::get_rpc_timeout("hostControl_start"), 60);
  EXPECT_EQ(client::get_rpc_timeout("host_getObjects"), 300);
  EXPECT_EQ(client::get_rpc_timeout("xhostControl"), 300);
}

TEST(MethodDescription, DefaultsOfParametersAndArguments) {
  const Value desc = utils::json_decode(
      R"({"name":"m","params":["a","*b","*c","**kw"],"args":["self","a","b","c"],)"
      R"("varargs":null,"keywords":"kw","defaults":[5,6]})");
  const auto d = objects::MethodDescription::from_value(desc);
  EXPECT_EQ(d.keywords, "kw");
  const auto defaults = d.parameter_defaults();
  ASSERT_EQ(defaults.size(), 4u);
  EXPECT_EQ(defaults[1], (std::pair<std::string, Value>{"b", Value(5)}));
  EXPECT_EQ(defaults[2], (std::pair<std::string, Value>{"c", Value(6)}));
  // More optional entries than defaults: null.
  EXPECT_EQ(defaults[3], (std::pair<std::string, Value>{"kw", Value()}));
  EXPECT_EQ(d.call_args(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(d.call_default(0), std::nullopt);
  EXPECT_EQ(d.call_default(1), Value(5));
  EXPECT_EQ(d.call_default(2), Value(6));
  EXPECT_THROW(objects::MethodDescription::from_value(utils::json_decode(R"({"params":[]})")),
               ValueError);
  EXPECT_THROW(
      objects::MethodDescription::from_value(utils::json_decode(R"({"name":"x","args":"a"})")),
      ValueError);
}

}  // namespace
