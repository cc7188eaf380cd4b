// The GSSAPI functions kx-ssh defines in place of libgssapi_krb5's: each
// call reaches the real library, and the name types it defines are the ones
// the library knows.
#include <gssapi/gssapi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The Kerberos 5 mechanism, 1.2.840.113554.1.2.2.
constexpr unsigned char kerberos5Oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};

TEST(GssapiOnDemandTest, CallsReachTheLibrary) {
  OM_uint32 minor = 1;
  gss_OID_set mechs = GSS_C_NO_OID_SET;
  ASSERT_EQ(gss_indicate_mechs(&minor, &mechs), GSS_S_COMPLETE);
  ASSERT_NE(mechs, GSS_C_NO_OID_SET);
  gss_OID_desc kerberos5{sizeof kerberos5Oid, const_cast<unsigned char*>(kerberos5Oid)};
  int present = 0;
  EXPECT_EQ(gss_test_oid_set_member(&minor, &kerberos5, mechs, &present), GSS_S_COMPLETE);
  EXPECT_EQ(present, 1);
  EXPECT_EQ(gss_release_oid_set(&minor, &mechs), GSS_S_COMPLETE);
  EXPECT_EQ(mechs, GSS_C_NO_OID_SET);
}

TEST(GssapiOnDemandTest, NameTypesAreTheLibrarys) {
  struct Case {
    gss_OID type;       // the name type as libssh passes it
    std::string name;   // a name of that type
  };
  const Case cases[] = {{GSS_C_NT_HOSTBASED_SERVICE, "host@server.example"}, {GSS_C_NT_USER_NAME, "someone"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OM_uint32 minor = 0;
    gss_buffer_desc input{c.name.size(), const_cast<char*>(c.name.data())};
    gss_name_t name = GSS_C_NO_NAME;
    ASSERT_EQ(gss_import_name(&minor, &input, c.type, &name), GSS_S_COMPLETE);
    gss_buffer_desc shown{0, nullptr};
    gss_OID shownType = GSS_C_NO_OID;
    ASSERT_EQ(gss_display_name(&minor, name, &shown, &shownType), GSS_S_COMPLETE);
    EXPECT_EQ(std::string(static_cast<const char*>(shown.value), shown.length), c.name);
    ASSERT_NE(shownType, GSS_C_NO_OID);
    EXPECT_EQ(shownType->length, c.type->length);
    EXPECT_EQ(std::memcmp(shownType->elements, c.type->elements, c.type->length), 0);
    EXPECT_EQ(gss_release_buffer(&minor, &shown), GSS_S_COMPLETE);
    EXPECT_EQ(gss_release_name(&minor, &name), GSS_S_COMPLETE);
  }
}

}  // namespace
