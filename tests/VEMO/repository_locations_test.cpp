// What the remote repositories read before any request: PROPFIND replies (children by position,
// "None" lengths, foreign children, the listed directory itself) and repository URLs (base_url
// with the port always written, IPv6 in brackets, the user information kept out of errors).
#include <gtest/gtest.h>

#include "VEMO/Util/Repository/dav_listing.hpp"
#include "VEMO/Util/Repository/http_location.hpp"
#include "support/error_of.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

namespace R = VEMO::Util::Repository;
using vemocommon::Map;
using vemocommon::Value;

std::string entries_text(const std::vector<Map>& entries) {
  std::string out;
  for (const Map& e : entries)
    out += e.at("type").text() + " " + e.at("path").text() + " " + e.at("name").text() + " " +
           std::to_string(e.at("size").as_int()) + "\n";
  return out;
}

std::string multistatus(const std::string& responses) {
  return "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" + responses + "</D:multistatus>";
}

TEST(DavListing, ResponsesBecomeEntriesByPosition) {
  const struct {
    const char* name;
    std::string xml;
    std::string entries;
  } cases[] = {
      {"apache listing",
       multistatus("<D:response><D:href>/depot/</D:href><D:propstat><D:prop><D:resourcetype>"
                   "<D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 "
                   "OK</D:status></D:propstat></D:response>"
                   "<D:response><D:href>/depot/a%20b.txt</D:href><D:propstat><D:prop>"
                   "<D:getcontentlength>1234</D:getcontentlength><D:resourcetype/></D:prop>"
                   "</D:propstat></D:response>"),
       "dir /depot/ depot 0\nfile /depot/a b.txt a b.txt 1234\n"},
      {"None length and content type directory, other prefix",
       "<m:multistatus xmlns:m=\"DAV:\"><m:response><m:href>/x/</m:href><m:propstat><m:prop>"
       "<m:getcontenttype>httpd/unix-directory</m:getcontenttype><m:getcontentlength>None"
       "</m:getcontentlength></m:prop></m:propstat></m:response></m:multistatus>",
       "dir /x/ x 0\n"},
      {"a file's trailing slash goes, the name comes from before",
       multistatus("<D:response><D:href>/f/</D:href><D:propstat><D:prop/></D:propstat>"
                   "</D:response>"),
       "file /f f 0\n"},
      {"no propstat second: skipped; no href first: empty path",
       multistatus("<D:response><D:propstat><D:prop/></D:propstat><D:href>/a</D:href>"
                   "</D:response><D:response><D:status>x</D:status><D:propstat><D:prop>"
                   "<D:getcontentlength>5</D:getcontentlength></D:prop></D:propstat>"
                   "</D:response><D:response><D:href>/b</D:href></D:response>"),
       "file   5\n"},
      {"foreign namespace children are not read",
       multistatus("<D:response xmlns:x=\"urn:x\"><D:href>/c</D:href><D:propstat><D:prop>"
                   "<x:getcontentlength>99</x:getcontentlength><x:resourcetype><D:collection/>"
                   "</x:resourcetype></D:prop></D:propstat></D:response>"),
       "file /c c 0\n"},
      {"empty multistatus", multistatus(""), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(entries_text(R::getFileInfosFromDavXML(c.xml)), c.entries) << c.name;
}

TEST(DavListing, ForeignDocumentsAndBadLengthsFail) {
  EXPECT_EQ(support::error_of<vemocommon::RepositoryError>([] {
              R::getFileInfosFromDavXML(multistatus(
                  "<D:response><D:href>/a</D:href><D:propstat/></D:response><D:other/>"));
            }),
            "Repository error: No valid davxml given");
  EXPECT_EQ(support::error_of<vemocommon::RepositoryError>([] {
              R::getFileInfosFromDavXML(
                  "<D:multistatus xmlns:D=\"urn:not-dav\"><D:response/></D:multistatus>");
            }),
            "Repository error: No valid davxml given");
  for (const char* length : {"-5", "12abc", "0x10", "99999999999999999999"})
    EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] {
                R::getFileInfosFromDavXML(multistatus(
                    std::string("<D:response><D:href>/a</D:href><D:propstat><D:prop>"
                                "<D:getcontentlength>") +
                    length + "</D:getcontentlength></D:prop></D:propstat></D:response>"));
              }),
              std::string("invalid literal for int() with base 10: '") + length + "'");
  EXPECT_TRUE(support::error_of<vemocommon::ValueError>([] {
                R::getFileInfosFromDavXML("<D:multistatus");
              }).starts_with("Malformed XML: "));
}

TEST(HttpLocations, BaseUrlWritesSchemeHostPortAndPath) {
  const struct {
    std::string url, base_url, hostname;
    int literal;
    std::optional<std::string> user, password;
  } cases[] = {
      {"webdavs://Depot.Example/depot/", "https://depot.example:443/depot", "depot.example", 0,
       std::nullopt, std::nullopt},
      {"webdav://h/depot", "http://h:80/depot", "h", 0, std::nullopt, std::nullopt},
      {"HTTP://h:8080", "http://h:8080", "h", 0, std::nullopt, std::nullopt},
      {"https://u:secret@127.0.0.1:8443/d?q=1#f", "https://127.0.0.1:8443/d", "127.0.0.1", 4, "u",
       "secret"},
      {"webdavs://[::1]/repo", "https://[::1]:443/repo", "::1", 6, std::nullopt, std::nullopt},
      {"http://[fe80::1]:81/", "http://[fe80::1]:81", "fe80::1", 6, std::nullopt, std::nullopt},
      {"https://user@h/", "https://h:443", "h", 0, "user", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto loc = R::parseHttpLocation(c.url);
    EXPECT_EQ(loc.base_url(), c.base_url) << c.url;
    EXPECT_EQ(loc.hostname(), c.hostname) << c.url;
    EXPECT_EQ(loc.literal_ip_version, c.literal) << c.url;
    EXPECT_EQ(loc.username, c.user) << c.url;
    EXPECT_EQ(loc.password, c.password) << c.url;
  }
}

TEST(HttpLocations, BadUrlsFailWithoutShowingCredentials) {
  const struct {
    std::string url, error;
  } cases[] = {
      {"ftp://h/x", "Protocol ftp not supported"},
      {"/local/path", "Protocol  not supported"},
      {"https:///x", "Invalid url 'https:///x', hostname missing"},
      {"https://u:secret@/x", "Invalid url 'https:///x', hostname missing"},
      {"http://h:port/", "Port could not be cast to integer value as 'port'"},
      {"http://h:70000/", "Port out of range 0-65535"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(support::error_of<vemocommon::ValueError>([&] { R::parseHttpLocation(c.url); }),
              c.error)
        << c.url;
}

}  // namespace
