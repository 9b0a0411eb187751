// The generic operations of every data object: registry, idents, equality and hashing, update,
// emptyValues, generated defaults, clone, decode_ident, objects_differ.
#include "object_test_support.hpp"
#include "support/fresh_process.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace vemocommon::objects::testing {
namespace {

std::vector<std::string> names_of(const std::vector<const ClassInfo*>& classes) {
  std::vector<std::string> out;
  for (const ClassInfo* c : classes) out.push_back(c->name);
  return out;
}

using BaseObjectTest = ObjectTest;

TEST_F(BaseObjectTest, RegistryHoldsFortyOneClassesAndOneLevelSubclassMaps) {
  const auto all = names_of(object_classes());
  ASSERT_EQ(all.size(), 41u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 4),
            (std::vector<std::string>{"BaseObject", "Entity", "Relationship", "Object"}));
  EXPECT_EQ(OBJECT_CLASSES().size(), 41u);
  EXPECT_EQ(names_of(get_object_type("Entity").sub_classes),
            (std::vector<std::string>{"Object", "User", "Config", "Product", "ProductProperty",
                                      "LicenseContract", "SoftwareLicense", "LicensePool",
                                      "AuditSoftware", "AuditHardware"}));
  EXPECT_EQ(names_of(get_object_type("Host").sub_classes),
            (std::vector<std::string>{"VemoClient", "VemoDepotserver", "VemoConfigserver"}));
  EXPECT_EQ(names_of(get_object_type("VemoDepotserver").sub_classes),
            (std::vector<std::string>{"VemoConfigserver"}));
  const std::map<std::string, std::size_t> sizes = {
      {"BaseObject", 2}, {"Relationship", 11},   {"Object", 2}, {"Config", 2},
      {"Product", 2},    {"ProductProperty", 2}, {"Group", 2},  {"SoftwareLicense", 4},
      {"VemoClient", 0}, {"ProductOnClient", 0}};
  for (const auto& [name, n] : sizes)
    EXPECT_EQ(get_object_type(name).sub_classes.size(), n) << name;
  EXPECT_THROW(get_object_type("NoSuchClass"), KeyError);
}

TEST_F(BaseObjectTest, ClassLevelLookUps) {
  const ClassInfo& host = get_object_type("Host");
  const auto& possible = get_possible_class_attributes(host);
  for (const char* n : {"id", "vemoHostKey", "depotLocalUrl", "lastSeen", "type"})
    EXPECT_TRUE(possible.count(n)) << n;
  EXPECT_FALSE(possible.count("values"));
  EXPECT_EQ(get_ident_attributes(get_object_type("AuditHardwareOnHost")),
            std::vector<std::string>{"hostId"});
  EXPECT_EQ(mandatory_constructor_args(get_object_type("AuditHardwareOnHost")),
            (std::vector<std::string>{"hardwareClass", "hostId"}));
  EXPECT_TRUE(mandatory_constructor_args(get_object_type("Entity")).empty());
  EXPECT_EQ(get_backend_method_prefix(get_object_type("VemoConfigserver")), "host");
  EXPECT_EQ(get_foreign_id_attributes(get_object_type("VemoConfigserver")),
            (std::vector<std::string>{"objectId", "hostId", "depotId", "serverId"}));
  EXPECT_EQ(get_foreign_id_attributes(get_object_type("HostGroup")),
            (std::vector<std::string>{"objectId", "groupId"}));
  EXPECT_TRUE(get_foreign_id_attributes(get_object_type("ProductOnClient")).empty());
  EXPECT_EQ(get_backend_method_prefix(get_object_type("Object")), "");
}

// The first question per class is logged, so the claim needs a process where nothing asked yet.
TEST_F(BaseObjectTest, MandatoryArgumentsAreLoggedOnceAtTraceLevel) {
  if (!support::in_fresh_process()) return support::expect_passes_in_fresh_process();
  const ClassInfo& cls = get_object_type("LicenseOnClient");
  mandatory_constructor_args(cls);
  mandatory_constructor_args(cls);
  std::size_t n = 0;
  for (const auto& r : log_->records)
    if (r.message.rfind("mandatory_constructor_args for LicenseOnClient:", 0) == 0) {
      ++n;
      EXPECT_EQ(r.levelno, logging::TRACE);
      EXPECT_EQ(r.message,
                "mandatory_constructor_args for LicenseOnClient: "
                "['softwareLicenseId', 'licensePoolId', 'clientId']");
    }
  EXPECT_EQ(n, 1u);
}

TEST_F(BaseObjectTest, IdentInEveryReturnType) {
  Product p("p", "1.0", "2");
  EXPECT_EQ(p.getIdent(), Value("p;1.0;2"));
  EXPECT_EQ(p.getIdent("list"), Value::list({"p", "1.0", "2"}));
  EXPECT_EQ(p.getIdent("LIST"), Value::list({"p", "1.0", "2"}));
  EXPECT_EQ(p.getIdent("tuple"), Value::list({"p", "1.0", "2"}));
  const Value dict = p.getIdent("dict");
  ASSERT_TRUE(dict.is_map());
  EXPECT_EQ(utils::json_encode(dict), R"({"id":"p","productVersion":"1.0","packageVersion":"2"})");
  EXPECT_EQ(utils::json_encode(p.getIdent("Hash")), utils::json_encode(dict));
  EXPECT_EQ(p.getIdent("anything"), Value("p;1.0;2"));
  EXPECT_EQ(p.version(), "1.0-2");
  EXPECT_EQ(BaseObject().getIdent(), Value(""));
}

TEST_F(BaseObjectTest, EqualityIsOneSidedAndHashingFollowsIt) {
  Host host("h.example.org");
  VemoClient client("h.example.org");
  EXPECT_TRUE(host == client);
  EXPECT_FALSE(client == host);
  EXPECT_TRUE(client != host);
  EXPECT_EQ(host.hash(), client.hash());
  EXPECT_FALSE(host == Host("other.example.org"));
  // Same ident text, unrelated classes.
  EXPECT_FALSE(HostGroup("g") == ProductGroup("g"));
  EXPECT_EQ(HostGroup("g").ident_text(), ProductGroup("g").ident_text());
  // Other attributes play no part.
  Host described("h.example.org", "a description");
  EXPECT_TRUE(host == described);
}

TEST_F(BaseObjectTest, HashItemsAreTheDictionaryFormInItsOrder) {
  // Walked without building the map, for writers of many objects: the same names, values and
  // order as to_hash, whether or not the object holds attributes its class lacks.
  BaseObject plain = BaseObject::fromHash(
      get_object_type("ProductOnClient"),
      Map{{"productId", "p1"}, {"productType", "LocalbootProduct"}, {"clientId", "c.x.org"}});
  BaseObject gained =
      BaseObject::fromHash(get_object_type("VemoClient"), Map{{"id", "c.x.org"}, {"notes", "n"}});
  gained.set_raw("notes", "changed");
  gained.set_raw("extra", 7);
  BaseObject bare(get_object_type("Group"));
  for (const BaseObject* o : {&plain, &gained, &bare}) {
    List walked, expected;
    o->each_hash_item([&](const MapKey& k, const Value& v) { walked.push_back(List{k.str(), v}); });
    for (const auto& [k, v] : o->to_hash()) expected.push_back(List{k.str(), v});
    EXPECT_EQ(utils::json_encode(Value(walked)), utils::json_encode(Value(expected)))
        << o->getType();
  }
}

TEST_F(BaseObjectTest, EqualObjectsHashAlikeWhenIdentValuesAreNotText) {
  // The ident compares text; a stored integer and a stored text of the same digits are one
  // ident, so the hash must not tell them apart.
  const Value config = utils::json_decode(
      R"([{"Class":{"Vemo":"MEMORY"},"Values":[{"Vemo":"size","Type":"int","Scope":"g"}]}])");
  AuditHardware::setHardwareConfig(config);
  AuditHardware a = AuditHardware::named(Map{{"size", 2048}}, List{"MEMORY"});
  AuditHardware b = AuditHardware::named(Map{{"size", 2048}}, List{"MEMORY"});
  b.set_raw("size", "2048");
  ASSERT_TRUE(a.get("size").is_int());
  ASSERT_TRUE(b.get("size").is_text());
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hash(), b.hash());
  std::unordered_set<BaseObject> set{a};
  EXPECT_EQ(set.count(b), 1u);
}

TEST_F(BaseObjectTest, GeneratedDefaultIsEqualToNothingAndTravelsInTheDictionary) {
  Host host("h.example.org");
  EXPECT_FALSE(host.isGeneratedDefault());
  host.setGeneratedDefault();
  EXPECT_TRUE(host.isGeneratedDefault());
  EXPECT_FALSE(host == host);
  const Map h = host.to_hash();
  EXPECT_EQ(h.at("_is_generated_default"), Value(true));
  EXPECT_EQ(h.at_index(h.size() - 1).first, "type");
  EXPECT_EQ(h.at_index(h.size() - 2).first, "_is_generated_default");
  BaseObject back = BaseObject::fromHash(Host::info(), h);
  EXPECT_FALSE(back.isGeneratedDefault());
  EXPECT_FALSE(back.has("_is_generated_default"));
  EXPECT_FALSE(host.clone().isGeneratedDefault());
  host.emptyValues();
  EXPECT_TRUE(host.get("_is_generated_default").is_null());
  EXPECT_FALSE(host.isGeneratedDefault());
  host.setGeneratedDefault("no");
  EXPECT_FALSE(host.isGeneratedDefault());
}

TEST_F(BaseObjectTest, EmptyValuesKeepsIdentAndNamedAttributes) {
  Host host("h.example.org", "desc", "notes", "00:0c:29:ab:cd:ef");
  host.setDefaults();
  host.emptyValues(Value::list({"description"}));
  EXPECT_EQ(host.getId(), Value("h.example.org"));
  EXPECT_EQ(host.getDescription(), Value("desc"));
  for (const char* n : {"notes", "hardwareAddress", "ipAddress", "inventoryNumber", "systemUUID"})
    EXPECT_TRUE(host.get(n).is_null()) << n;
  host.emptyValues("notes");  // a single name is a one-element list
  EXPECT_TRUE(host.getDescription().is_null());
}

TEST_F(BaseObjectTest, UpdateCopiesAttributesAndAddsThoseOfDerivedClasses) {
  Host host("h.example.org", "old", "keep");
  VemoClient client("h.example.org", "0123456789abcdef0123456789abcdef", "new");
  host.update(client, false);
  EXPECT_EQ(host.getDescription(), Value("new"));
  EXPECT_EQ(host.getNotes(), Value("keep"));                // the client's notes are null
  EXPECT_EQ(host.attribute_names().back(), "vemoHostKey");  // only the non-null ones came
  EXPECT_EQ(host.get("vemoHostKey"), Value("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(host.getType(), "Host");
  host.update(client);  // null values copied too
  EXPECT_TRUE(host.getNotes().is_null());
  const auto names = host.attribute_names();
  EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
            (std::vector<std::string>{"vemoHostKey", "created", "lastSeen", "oneTimePassword"}));
}

TEST_F(BaseObjectTest, UpdateRefusesUnrelatedOrMoreGeneralClasses) {
  VemoClient client("h.example.org", nullptr, "mine");
  Host host("h.example.org", "theirs");
  try {
    client.update(host);
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Cannot update instance of VemoClient with instance of Host");
  }
  EXPECT_EQ(client.getDescription(), Value("mine"));
  EXPECT_THROW(client.update(Product("p", "1", "1")), TypeError);
}

TEST_F(BaseObjectTest, CloneBuildsAFreshCopy) {
  try {
    BaseObject().clone();
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Method clone not implemented");
  }
  Host host("h.example.org", "desc");
  BaseObject copy = host.clone();
  EXPECT_EQ(copy.to_json(), host.to_json());
  BaseObject ident_only = host.clone(true);
  EXPECT_EQ(ident_only.get("id"), Value("h.example.org"));
  EXPECT_TRUE(ident_only.get("description").is_null());
  EXPECT_EQ(ident_only.getType(), "Host");
}

TEST_F(BaseObjectTest, DecodeIdent) {
  const ClassInfo& product = Product::info();
  Map m{{"ident", "a;b"}, {"name", "x"}};
  try {
    decode_ident(product, m);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Ident a;b does not match class 'vemocommon.objects.Product' constructor "
                 "arguments ['id', 'productVersion', 'packageVersion']");
  }
  EXPECT_FALSE(m.contains("ident"));
  EXPECT_EQ(m.size(), 1u);

  Map l{{"ident", Value::list({"p", "1", "2"})}, {"id", "old"}};
  decode_ident(product, l);
  EXPECT_EQ(utils::json_encode(Value(l)),
            R"({"id":"p","productVersion":"1","packageVersion":"2"})");

  Map d{{"ident", Value::map({{"id", "p"}})}};
  decode_ident(product, d);  // a map is merged without counting
  EXPECT_EQ(utils::json_encode(Value(d)), R"({"id":"p"})");

  Map none{{"id", "x"}};
  decode_ident(product, none);
  EXPECT_EQ(none.size(), 1u);

  // hardwareClass counts among the keys.
  Map hw{{"ident", "CPU;h.example.org"}};
  decode_ident(get_object_type("AuditHardwareOnHost"), hw);
  EXPECT_EQ(utils::json_encode(Value(hw)), R"({"hardwareClass":"CPU","hostId":"h.example.org"})");
}

TEST_F(BaseObjectTest, ObjectsDiffer) {
  Product a("p", "1", "1");
  a.setProductClassIds(Value::list({"x", "y"}));
  Product b("p", "1", "1");
  b.setProductClassIds(Value::list({"y", "x"}));
  EXPECT_FALSE(objects_differ(a, b));
  a.setProductClassIds(Value::list({"x", "z"}));
  EXPECT_TRUE(objects_differ(a, b));
  EXPECT_FALSE(objects_differ(a, b, Value::list({"productClassIds"})));
  EXPECT_TRUE(objects_differ(a, Product("q", "1", "1"), Value::list({"productClassIds"})));
  // true and 1 are different kinds.
  ProductOnDepot d1("p", "localboot", "1", "1", "d.example.org", true);
  ProductOnDepot d2("p", "localboot", "1", "1", "d.example.org");
  d2.set_raw("locked", 1);
  EXPECT_TRUE(objects_differ(d1, d2));
  d2.set_raw("locked", true);
  EXPECT_FALSE(objects_differ(d1, d2));
}

TEST_F(BaseObjectTest, StringForms) {
  EXPECT_EQ(Host("h.example.org").str(), "<Host(id='h.example.org')>");
  EXPECT_EQ(VemoClient("c.example.org").repr(), "<VemoClient(id='c.example.org')>");
  EXPECT_EQ(ProductOnDepot("p", "netboot", "1", "2", "d.example.org").str(),
            "<ProductOnDepot(productId='p', productType='NetbootProduct', productVersion='1', "
            "packageVersion='2', depotId='d.example.org')>");
  EXPECT_EQ(ObjectToGroup("productgroup", "g", "p").str(),
            "<ObjectToGroup(groupType='ProductGroup', groupId='g', objectId='p')>");
  EXPECT_EQ(BaseObject().str(), "<BaseObject()>");
}

TEST_F(BaseObjectTest, ConstructionIsCheckedLikeACall) {
  try {
    BaseObject::construct(Product::info(), {"p", "1"});
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(),
                 "Product.__init__() missing 1 required positional argument: 'packageVersion'");
  }
  try {
    BaseObject::construct(Product::info(), {}, Map{{"id", "p"}});
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(),
                 "Product.__init__() missing 2 required positional arguments: 'productVersion' "
                 "and 'packageVersion'");
  }
  EXPECT_THROW(BaseObject::construct(Host::info(), {"h.example.org"}, Map{{"id", "x"}}), TypeError);
  EXPECT_THROW(ObjectToGroup("hostgroup", "g", "o", "extra"), TypeError);
  EXPECT_THROW(Host::named(Map{{"id", "h.example.org"}, {"vemoHostKey", nullptr}}), TypeError);
}

TEST_F(BaseObjectTest, RefusedValueLeavesTheAttributeUnchanged) {
  ProductOnClient poc("p", "localboot", "c.example.org", nullptr, "installed");
  EXPECT_THROW(poc.setInstallationStatus("broken"), ValueError);
  EXPECT_EQ(poc.getInstallationStatus(), Value("installed"));
  EXPECT_THROW(poc.setClientId("no_fqdn"), ValueError);
  EXPECT_EQ(poc.getClientId(), Value("c.example.org"));
}

TEST_F(BaseObjectTest, TypedViewOfAGenericObject) {
  Map m{{"type", "VemoClient"}, {"id", "c.example.org"}};
  BaseObject any = BaseObject::fromHash(Host::info(), m);
  EXPECT_TRUE(any.is_instance_of(Host::info()));
  VemoClient client = any.as<VemoClient>();
  EXPECT_EQ(client.getId(), Value("c.example.org"));
  Host as_host = any.as<Host>();
  EXPECT_EQ(as_host.getType(), "VemoClient");
  EXPECT_THROW(any.as<VemoDepotserver>(), TypeError);
}

}  // namespace
}  // namespace vemocommon::objects::testing
