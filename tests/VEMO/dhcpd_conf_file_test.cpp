// dhcpd.conf: reading into the line-keeping tree, writing back with its normalisations, the host
// operations with their clash checks, subnet and group choice, the refusal of values that would
// add statements, and ISC dhcpd's own syntax check (`dhcpd -t`) as the outside judge.
#include <gtest/gtest.h>

#include "VEMO/Util/File/dhcpd_conf_file.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

using namespace VEMO::Util::File;
using vemocommon::Map;
using vemocommon::Value;

std::string dhcp_rewrite(const std::string& text) {
  return parseDHCPDConf(splitTextLines(text))->asText();
}

template <typename E, typename F>
std::string dhcp_message(F&& f) {
  try {
    f();
  } catch (const E& e) {
    if constexpr (std::is_base_of_v<vemocommon::VemoError, E>) return e.message();
    return e.what();
  }
  return "<no error>";
}

struct DhcpFixture {
  support::TempDir dir;
  std::filesystem::path conf = dir.path() / "dhcpd.conf";
  explicit DhcpFixture(const std::string& text) { support::write_file(conf, text); }
  // dhcpd's own syntax check of the file; its exit status and output.
  support::Result check() const {
    return support::run({"/usr/sbin/dhcpd", "-t", "-cf", conf.string()}, dir.path());
  }
};

TEST(DhcpdConf, RewriteNormalisesAsDocumented) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"statement and comment on one line", "option routers 10.0.0.1;   # gateway  \n",
       "option routers 10.0.0.1; # gateway\n"},
      {"quoted semicolon and hash stay in the value",
       "option vendor-class-identifier \"a;b#c\"; x 1;\n",
       "option vendor-class-identifier \"a;b#c\";x 1;\n"},
      {"header before a brace on its own line",
       "subnet 10.0.0.0 netmask 255.0.0.0\n{\n  range   10.0.0.5 10.0.0.9;\n}\n",
       "subnet 10.0.0.0 netmask 255.0.0.0 {\n\trange 10.0.0.5 10.0.0.9;\n}\n"},
      {"booleans and an empty value", "authoritative;\nuse-host-decl-names TRUE;\nping-check no;\n",
       "authoritative ;\nuse-host-decl-names on;\nping-check off;\n"},
      {"quoting of parameters",
       "filename pxelinux;\nnext-server pxe.lan;\nnext-server 10.0.0.1;\nserver-name boot;\n"
       "x a/b;\n",
       "filename \"pxelinux\";\nnext-server \"pxe.lan\";\nnext-server 10.0.0.1;\n"
       "server-name \"boot\";\nx \"a/b\";\n"},
      {"quoting of options",
       "option domain-name example.org, b;\noption routers 1.2.3.4, gw.lan;\n",
       "option domain-name \"example.org\", \"b\";\noption routers 1.2.3.4, \"gw.lan\";\n"},
      {"a comma inside quotes stays one value", "option foo \"a,b\", c;\n",
       "option foo \"a,b\", c;\n"},
      {"statement over lines joins on the line of its ;", "option routers\n\n  10.0.0.1;\nx 1;\n",
       "option routers 10.0.0.1;\nx 1;\n"},
      {"blank lines kept", "a 1;\n\n\nb 2;\n", "a 1;\n\n\nb 2;\n"},
      {"nesting gives tabs",
       "subnet 10.0.0.0 netmask 255.255.255.0 {\n  group {\n    host a {\n      hardware ethernet "
       "00:11:22:33:44:55;\n    }\n  }\n}\n",
       "subnet 10.0.0.0 netmask 255.255.255.0 {\n\tgroup {\n\t\thost a {\n\t\t\thardware ethernet "
       "00:11:22:33:44:55;\n\t\t}\n\t}\n}\n"},
      {"block on one line", "host a { fixed-address 10.0.0.2; } x 1;\n",
       "host a {\n\tfixed-address 10.0.0.2;\n}x 1;\n"},
      {"unclosed block keeps its items", "host a {\n fixed-address 1.2.3.4;\n",
       "host a {\n\tfixed-address 1.2.3.4;\n}\n"},
      {"comment inside a statement", "option routers # gw\n 10.0.0.1;\n",
       "# gw\noption routers 10.0.0.1;\n"},
      {"apostrophe inside a double-quoted value",
       "option domain-name \"it's.example\";\nhost a { fixed-address 10.0.0.2; }\nhost b {}\n",
       "option domain-name \"it's.example\";\nhost a {\n\tfixed-address 10.0.0.2;\n}\nhost b "
       "{\n}\n"},
      {"double quote inside a single-quoted value", "option x 'say \"hi';\ny 1;\n",
       "option x 'say \"hi';\ny 1;\n"},
      {"both kinds of quote in one option value", "option x \"it's\"' a \"b\"';\n",
       "option x \"it's a \"'\"b\"';\n"},
      {"both kinds, the double quote first", "option x 'a\"b'\"c'd\", e;\n",
       "option x 'a\"bc'\"'d\", e;\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dhcp_rewrite(c.in), c.out) << c.name;
    // A rewrite settles: what it moved (items behind a closing brace) stays put from then on.
    const std::string twice = dhcp_rewrite(dhcp_rewrite(c.in));
    EXPECT_EQ(dhcp_rewrite(twice), twice) << c.name;
  }
}

TEST(DhcpdConf, MalformedInputIsAParseError) {
  const std::pair<const char*, const char*> cases[] = {
      {"a 1;\n}\n", "Parse error in line 2: '}' without an open block"},
      {"\n  { a 1; }\n", "Parse error in line 2: block without a header"},
      {"option ;\n", "Parse error in line 1: option without a name"},
  };
  for (const auto& [in, message] : cases)
    EXPECT_EQ(dhcp_message<vemocommon::ValueError>([&] { parseDHCPDConf(splitTextLines(in)); }),
              message)
        << in;
}

// The walks over the tree (look-ups, writing, destruction) recurse per level, so the reader is
// what bounds the depth: one level more than the bound is refused at its own line.
TEST(DhcpdConf, NestingBeyondTheBoundIsAParseError) {
  const auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "group {\n";
    return text;
  };
  const auto deepest = parseDHCPDConf(splitTextLines(nested(255) + "host a { }\n"));
  EXPECT_EQ(deepest->getBlocks("host", true).size(), 1u);
  EXPECT_EQ(
      dhcp_message<vemocommon::ValueError>([&] { parseDHCPDConf(splitTextLines(nested(257))); }),
      "Parse error in line 257: blocks nested deeper than 256");

  // A file deep enough to overflow a recursive walk ends the probe with the error, not a signal.
  support::TempDir dir;
  const auto in = dir.path() / "deep.conf";
  support::write_file(in, nested(200000));
  const auto r =
      support::run({support::probe(), "dhcp", "add-host", in.string(),
                    (dir.path() / "out.conf").string(), "pc1", "00:11:22:33:44:55", "10.1.2.3"},
                   dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Parse error in line 257: blocks nested deeper than 256"), std::string::npos)
      << r.out << r.err;
}

TEST(DhcpdConf, ModelRecordsLinesAndInheritance) {
  const auto global = parseDHCPDConf(
      splitTextLines("ddns-update-style none;\nnext-server 1.1.1.1;\n"
                     "subnet 10.0.0.0 netmask 255.255.255.0 {\n"
                     "  option routers 10.0.0.1; # gw\n"
                     "  next-server 2.2.2.2; filename \"a\";\n"
                     "  group {\n    filename \"b\";\n    host x { fixed-address 10.0.0.9; }\n  }\n"
                     "}\n"));
  EXPECT_EQ(global->endLine, 10);
  const auto subnets = global->getBlocks("subnet");
  ASSERT_EQ(subnets.size(), 1u);
  const auto& subnet = subnets[0];
  EXPECT_EQ(subnet->startLine, 3);
  EXPECT_EQ(subnet->endLine, 10);
  EXPECT_EQ(subnet->settings,
            (std::vector<std::string>{"subnet", "10.0.0.0", "netmask", "255.255.255.0"}));
  ASSERT_EQ(subnet->lineRefs.at(4).size(), 2u);
  EXPECT_EQ(subnet->lineRefs.at(4)[1]->str(), "<DHCPDConf_Comment(4, 4)>");
  EXPECT_EQ(subnet->lineRefs.at(5).size(), 2u);

  const auto group = subnet->getBlocks("group").at(0);
  std::vector<std::string> order;
  for (const auto& p : group->getParameters("global"))
    order.push_back(p->key + "=" + p->value.text());
  EXPECT_EQ(order, (std::vector<std::string>{"filename=b", "next-server=2.2.2.2", "filename=a",
                                             "ddns-update-style=none", "next-server=1.1.1.1"}));
  const Map inherited = group->getParameters_hash("global");
  EXPECT_EQ(inherited.at("filename"), Value("b"));
  EXPECT_EQ(inherited.at("next-server"), Value("2.2.2.2"));
  EXPECT_EQ(inherited.at("ddns-update-style"), Value("none"));
  // Inheritance stops at the first ancestor of the type asked for.
  EXPECT_FALSE(group->getParameters_hash("subnet").contains("ddns-update-style"));
  EXPECT_TRUE(group->getParameters_hash("subnet").contains("next-server"));
  EXPECT_EQ(group->getOptions_hash("global").at("routers"), Value::list({Value("10.0.0.1")}));
  EXPECT_TRUE(group->getOptions_hash().empty());

  const auto host = global->getBlocks("host", true).at(0);
  EXPECT_EQ(host->getShifting(), "\t\t");
  EXPECT_EQ(host->getParameters().at(0)->getShifting(), "\t\t\t");
  EXPECT_EQ(global->getShifting(), "");
  EXPECT_EQ(global->getBlocks("host").size(), 0u);

  // Writing leaves the tree as it was.
  const auto components = subnet->components;
  const std::string once = global->asText();
  EXPECT_EQ(global->asText(), once);
  EXPECT_EQ(subnet->components, components);

  // Removing keeps components and lineRefs in step; a foreign item is refused.
  const auto comment = subnet->lineRefs.at(4)[1];
  subnet->removeComponent(comment.get());
  EXPECT_EQ(subnet->lineRefs.at(4).size(), 1u);
  EXPECT_EQ(std::count(subnet->components.begin(), subnet->components.end(), comment), 0);
  EXPECT_EQ(dhcp_message<vemocommon::BackendMissingDataError>(
                [&] { subnet->removeComponent(comment.get()); }),
            "Component '<DHCPDConf_Comment(4, 4)>' not found");
}

const char* DHCP_BASE =
    "# managed\n"
    "use-host-decl-names on;\n"
    "subnet 10.1.0.0 netmask 255.255.0.0 {\n"
    "}\n"
    "subnet 10.1.2.0 netmask 255.255.255.0 {\n"
    "  option routers 10.1.2.1;\n"
    "  group {\n"
    "    next-server 10.1.2.5;\n"
    "    filename \"a.efi\";\n"
    "  }\n"
    "  group {\n"
    "    next-server 10.1.2.5;\n"
    "    filename \"b.efi\";\n"
    "    host old { hardware ethernet 00:00:00:00:00:01; fixed-address 10.1.2.9; }\n"
    "  }\n"
    "}\n";

std::shared_ptr<DHCPDConf_Block> dhcp_parent_of(DHCPDConfFile& file, const std::string& name) {
  for (const auto& host : file.getGlobalBlock()->getBlocks("host", true))
    if (host->settings.at(1) == name) return host->getParentBlock();
  return nullptr;
}

TEST(DhcpdConf, AddHostChoosesSubnetAndGroup) {
  DhcpFixture fx(DHCP_BASE);
  DHCPDConfFile file(fx.conf.string());
  // Two equal parameters: the second group; the inherited ones are not repeated in the host.
  file.addHost(Value("PC1"), Value("00-11-22-33-44-55"), Value("10.1.2.3"), Value("10.1.2.3"),
               Value(Map{{"next-server", Value("10.1.2.5")}, {"filename", Value("b.efi")}}));
  const auto parent = dhcp_parent_of(file, "pc1");
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->type, "group");
  EXPECT_EQ(parent->getParameters_hash().at("filename"), Value("b.efi"));
  EXPECT_EQ(file.getHost(Value("pc1")),
            Value(Map{{"fixed-address", Value("10.1.2.3")},
                      {"hardware", Value("ethernet 00:11:22:33:44:55")}}));
  // Every group disagrees: the host goes directly into the last matching subnet.
  file.addHost(Value("pc2"), Value("00:11:22:33:44:66"), Value("10.1.2.4"), Value("10.1.2.4"),
               Value(Map{{"filename", Value("c.efi")}}));
  auto p2 = dhcp_parent_of(file, "pc2");
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->type, "subnet");
  EXPECT_EQ(p2->settings.at(1), "10.1.2.0");
  EXPECT_EQ(file.getHost(Value("pc2")).as_map().at("filename"), Value("c.efi"));
  // In no subnet: the end of the global block.
  file.addHost(Value("pc3"), Value("00:11:22:33:44:77"), Value("192.168.9.9"),
               Value("pc3.example.org"));
  const auto last = file.getGlobalBlock()->components.back();
  EXPECT_EQ(last->str(), "<DHCPDConf_Block(-1, -1)>");
  EXPECT_EQ(dhcp_parent_of(file, "pc3"), file.getGlobalBlock());

  file.generate();
  const std::string written = support::read_file(fx.conf);
  const std::string head =
      "# managed\nuse-host-decl-names on;\nsubnet 10.1.0.0 netmask 255.255.0.0 {\n}\n"
      "subnet 10.1.2.0 netmask 255.255.255.0 {\n\toption routers 10.1.2.1;\n\tgroup {\n"
      "\t\tnext-server 10.1.2.5;\n\t\tfilename \"a.efi\";\n\t}\n\tgroup {\n"
      "\t\tnext-server 10.1.2.5;\n\t\tfilename \"b.efi\";\n\t\thost old {\n"
      "\t\t\thardware ethernet 00:00:00:00:00:01;\t\t\tfixed-address 10.1.2.9;\n\t\t}\n";
  EXPECT_EQ(written.substr(0, head.size()), head);
  EXPECT_NE(written.find("\t\thost pc1 {\n\t\t\tfixed-address 10.1.2.3;\n\t\t\thardware ethernet "
                         "00:11:22:33:44:55;\n\t\t}\n\t}\n\thost pc2 {\n"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("}\nhost pc3 {\n\tfixed-address pc3.example.org;\n"), std::string::npos)
      << written;
  const auto checked = fx.check();
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err << written;
}

TEST(DhcpdConf, AddHostReplacesAndRefusesClashes) {
  DhcpFixture fx(DHCP_BASE + std::string("host OLD2 { hardware ethernet 00:00:00:00:00:02; }\n"));
  DHCPDConfFile file(fx.conf.string());
  file.addHost(Value("old2"), Value("00:00:00:00:00:03"), Value("10.9.9.9"), Value("10.9.9.9"));
  int named = 0;
  for (const auto& host : file.getGlobalBlock()->getBlocks("host", true))
    named += host->settings.at(1) == "OLD2" || host->settings.at(1) == "old2";
  EXPECT_EQ(named, 1);
  EXPECT_EQ(file.getHost(Value("old2")).as_map().at("hardware"),
            Value("ethernet 00:00:00:00:00:03"));

  const std::string before = file.getGlobalBlock()->asText();
  struct Case {
    const char* mac;
    const char* fixed;
    Map params;
    const char* message;
  };
  const Case cases[] = {
      {"00:00:00:00:00:09", "10.1.2.9", {}, "Host 'old' uses the same fixed address"},
      {"00:00:00:00:00:01", "10.1.2.77", {}, "Host 'old' uses the same hardware ethernet address"},
      {"00:00:00:00:00:09",
       "10.1.2.77",
       {{"filename", Value("x\"; next-server 6.6.6.6")}},
       "Value 'x\"; next-server 6.6.6.6' of 'filename' cannot be written to dhcpd.conf"},
      {"00:00:00:00:00:09",
       "10.1.2.77",
       {{"filename", Value("a}\nhost evil {")}},
       "Value 'a}\\nhost evil {' of 'filename' cannot be written to dhcpd.conf"},
      {"00:00:00:00:00:09",
       "10.1.2.77",
       {{"x", Value("a # b")}},
       "Value 'a # b' of 'x' cannot be written to dhcpd.conf"},
      {"00:00:00:00:00:09",
       "10.1.2.77",
       {{"x", Value("c:\\")}},
       "Value 'c:\\\\' of 'x' cannot be written to dhcpd.conf"},
      {"00:00:00:00:00:09",
       "10.1.2.77",
       {{"next-server 1.1.1.1; x", Value("1")}},
       "Parameter name 'next-server 1.1.1.1; x' cannot be written to dhcpd.conf"},
      {"00:00:00:00:00:09",
       "10.1.2.77; x",
       {},
       "Value '10.1.2.77; x' of 'fixed-address' cannot be written to dhcpd.conf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dhcp_message<vemocommon::BackendBadValueError>([&] {
                file.addHost(Value("new"), Value(c.mac), Value("10.1.2.77"), Value(c.fixed),
                             Value(c.params));
              }),
              c.message);
    EXPECT_EQ(file.getGlobalBlock()->asText(), before) << c.message;
  }
  EXPECT_THROW(file.addHost(Value("bad name!"), Value("00:00:00:00:00:09"), Value("10.1.2.7"),
                            Value("10.1.2.7")),
               vemocommon::ValueError);
  EXPECT_THROW(file.addHost(Value("n"), Value("00:00:00:00:00:09"), Value("10.1.2.7"),
                            Value("10.1.2.7"), Value::list({})),
               vemocommon::ValueError);
}

TEST(DhcpdConf, ModifyAndDeleteHosts) {
  DhcpFixture fx(
      "host a { fixed-address 10.0.0.1; hardware ethernet 00:00:00:00:00:0a; }\n"
      "host twice { fixed-address 10.0.0.2; }\nhost twice { fixed-address 10.0.0.3; }\n"
      "group { next-server 10.0.0.5;\n host b { fixed-address 10.0.0.4; } }\n"
      "host byaddr { fixed-address c; }\nhost CAPS { fixed-address 10.0.0.6; }\n");
  DHCPDConfFile file(fx.conf.string());
  const std::string before = (file.parse(), file.getGlobalBlock()->asText());
  EXPECT_EQ(dhcp_message<vemocommon::BackendBadValueError>(
                [&] { file.modifyHost(Value("twice"), Value(Map{})); }),
            "Host 'twice' found 2 times");
  EXPECT_EQ(
      dhcp_message<vemocommon::BackendBadValueError>([&] {
        file.modifyHost(Value("a"), Value(Map{{"hardware", Value("ethernet 00:00:00:00:00:0a")}}));
      }),
      "<no error>");
  // Another host's hardware address is refused, and nothing changes.
  const std::string middle = file.getGlobalBlock()->asText();
  EXPECT_EQ(dhcp_message<vemocommon::BackendBadValueError>([&] {
              file.modifyHost(Value("twice"),
                              Value(Map{{"hardware", Value("ethernet 00:00:00:00:00:0a")}}));
            }),
            "Host 'a' uses the same hardware ethernet address");
  EXPECT_EQ(file.getGlobalBlock()->asText(), middle);
  EXPECT_NE(middle, before);
  EXPECT_EQ(file.getHost(Value("a")),
            Value(Map{{"hardware", Value("ethernet 00:00:00:00:00:0a")}}));

  // The group's next-server is inherited, so it is not written into the host.
  // Modifying matches the name exactly (after lowering the argument): CAPS is not found.
  EXPECT_EQ(dhcp_message<vemocommon::BackendBadValueError>(
                [&] { file.modifyHost(Value("CAPS"), Value(Map{})); }),
            "Host 'caps' found 0 times");
  file.modifyHost(Value("B"), Value(Map{{"next-server", Value("10.0.0.5")},
                                        {"ping-check", Value("yes")},
                                        {"fixed-address", Value("10.0.0.4")}}));
  EXPECT_EQ(file.getGlobalBlock()->getBlocks("group")[0]->getBlocks("host")[0]->asText(),
            "\thost b {\n\t\tping-check on;\n\t\tfixed-address 10.0.0.4;\n\t}");

  // Deleting matches the name in any case, and a host whose fixed address is the name.
  file.deleteHost(Value("b"));
  file.deleteHost(Value("caps"));
  file.deleteHost(Value("c"));
  file.deleteHost(Value("nosuch"));
  std::vector<std::string> left;
  for (const auto& host : file.getGlobalBlock()->getBlocks("host", true))
    left.push_back(host->settings.at(1));
  EXPECT_EQ(left, (std::vector<std::string>{"a", "twice", "twice"}));
  EXPECT_TRUE(file.getHost(Value("nosuch")).is_null());
  EXPECT_EQ(file.getHost(Value("twice")), Value(Map{{"fixed-address", Value("10.0.0.2")}}));
}

TEST(DhcpdConf, GenerateNeedsATreeAndFileReadsLazily) {
  DhcpFixture fx("host a { fixed-address 10.0.0.1; }\n");
  DHCPDConfFile file(fx.conf.string());
  EXPECT_EQ(dhcp_message<vemocommon::ValueError>([&] { file.generate(); }), "Got no data to write");
  EXPECT_EQ(file.getHost(Value("a")), Value(Map{{"fixed-address", Value("10.0.0.1")}}));
  EXPECT_TRUE(file.isParsed());
  file.parse({"host b { fixed-address 10.0.0.2; }\n"});
  EXPECT_TRUE(file.getHost(Value("a")).is_null());
  file.generate();
  EXPECT_EQ(support::read_file(fx.conf), "host b {\n\tfixed-address 10.0.0.2;\n}\n");
}

// A file is read as one text and cut into lines a piece at a time: the cuts must not split a
// line end of two characters, drop a last line without an end, or shift the line numbers that
// a rewrite keeps its lines in place by.
TEST(DhcpdConf, FileReadWholeGivesTheTreeOfItsLines) {
  const char* ends[] = {"\n", "\r\n", "\r", "\x0B", "\xE2\x80\xA8"};
  std::string text = "ddns-update-style none; # top\n";
  for (int i = 0; text.size() < 300000; ++i) {
    const std::string end = ends[i % 5];
    text += "host h" + std::to_string(i) + " {" + end + "  fixed-address 10.0." +
            std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + ";" + end +
            (i % 7 == 0 ? end : "") + "  # note " + std::to_string(i) + end + "}" + end;
  }
  text += "option domain-name \"last.example\";";  // no end on the last line
  const auto lines = splitTextLines(text);
  const auto by_lines = parseDHCPDConf(lines);
  const auto by_text = parseDHCPDConfText(text);
  EXPECT_EQ(by_text->endLine, static_cast<int64_t>(lines.size()));
  EXPECT_EQ(by_text->endLine, by_lines->endLine);
  ASSERT_EQ(by_text->components.size(), by_lines->components.size());
  EXPECT_EQ(by_text->getBlocks("host").back()->startLine,
            by_lines->getBlocks("host").back()->startLine);
  EXPECT_EQ(by_text->asText(), by_lines->asText());

  DhcpFixture fx(text);
  DHCPDConfFile file(fx.conf.string());
  file.parse();
  EXPECT_EQ(file.getGlobalBlock()->asText(), by_lines->asText());
  // The lines of the file are still there for whoever asks.
  EXPECT_EQ(file.getLines(), lines);
}

TEST(DhcpdConf, ProbeRewriteKeepsEverythingAndRefusesInjection) {
  support::TempDir dir;
  const auto in = dir.path() / "in.conf";
  const auto out = dir.path() / "out.conf";
  std::string text =
      "option domain-name \"it's.example\";\n"
      "subnet 10.1.2.0 netmask 255.255.255.0 {\n  range 10.1.2.100 10.1.2.200;\n}\n";
  for (int i = 0; i < 20; ++i)
    text += "host h" + std::to_string(i) +
            " { hardware ethernet 00:00:00:00:01:" + (i < 10 ? "0" : "") + std::to_string(i) +
            "; fixed-address 10.1.3." + std::to_string(i + 1) + "; }\n";
  support::write_file(in, text);
  const auto count_hosts = [](const std::string& s) {
    std::size_t n = 0;
    for (std::size_t at = s.find("host "); at != std::string::npos; at = s.find("host ", at + 1))
      ++n;
    return n;
  };
  auto r =
      support::run({support::probe(), "dhcp", "rewrite", in.string(), out.string()}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(count_hosts(support::read_file(out)), 20u);
  auto check = support::run({"/usr/sbin/dhcpd", "-t", "-cf", out.string()}, dir.path());
  EXPECT_EQ(check.status, 0) << check.err;

  r = support::run({support::probe(), "dhcp", "add-host", in.string(), out.string(), "pc1",
                    "00:11:22:33:44:55", "10.1.2.3"},
                   dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string added = support::read_file(out);
  EXPECT_NE(added.find("\trange 10.1.2.100 10.1.2.200;\n\thost pc1 {\n"), std::string::npos)
      << added;
  check = support::run({"/usr/sbin/dhcpd", "-t", "-cf", out.string()}, dir.path());
  EXPECT_EQ(check.status, 0) << check.err;

  std::filesystem::remove(out);
  r = support::run(
      {support::probe(), "dhcp", "add-host", in.string(), out.string(), "pc1", "00:11:22:33:44:55",
       "10.1.2.3", "--param", "filename=x\"; next-server 6.6.6.6"},
      dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("!BackendBadValueError: ", 0), 0u) << r.out;
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
