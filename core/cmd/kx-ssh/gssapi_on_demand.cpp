// The GSSAPI functions and names libssh's archive refers to, loaded only
// when one is first called. kx-ssh never authenticates with GSSAPI, yet
// linking libgssapi_krb5 would load it and the Kerberos libraries below it
// (seven in all) on every start. Each function here opens the library on
// its first call and hands the call on unchanged; if the library cannot be
// opened, the call fails with GSS_S_UNAVAILABLE and a minor status of 0.
// Thread-safe: the library and each function are looked up once, under the
// guard of a function-local static.
//
// Platform code: the Linux branch (MIT Kerberos) and the macOS branch (the
// system's GSS framework) side by side; the macOS branch cannot be built on
// these Linux machines and is untested. It is needed only where libssh is
// linked from an archive, which Homebrew does not ship.
#include <dlfcn.h>

#if defined(__APPLE__)
#include <GSS/gssapi.h>
#else
#include <gssapi/gssapi.h>
#endif

#ifndef KRB5_CALLCONV
#define KRB5_CALLCONV  // MIT's calling convention marker; other headers have none
#endif

namespace {

// The library the archive would otherwise be linked with.
#if defined(__APPLE__)
constexpr const char* libraryPath = "/System/Library/Frameworks/GSS.framework/GSS";
#else
constexpr const char* libraryPath = "libgssapi_krb5.so.2";
#endif

void* library() noexcept {
  static void* const handle = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

void* lookUp(const char* name) noexcept {
  void* const handle = library();
  return handle ? dlsym(handle, name) : nullptr;
}

OM_uint32 unavailable(OM_uint32* minorStatus) noexcept {
  if (minorStatus) *minorStatus = 0;
  return GSS_S_UNAVAILABLE;
}

// The name types libssh passes by reference: the object identifiers every
// GSSAPI implementation defines for them (user name 1.2.840.113554.1.2.1.1,
// host-based service 1.2.840.113554.1.2.1.4), compared by value.
unsigned char userNameOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x01};
unsigned char hostbasedServiceOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x04};

}  // namespace

#if defined(__APPLE__)
// The GSS framework's header names the types through macros that take the
// address of these descriptors.
gss_OID_desc __gss_c_nt_user_name_oid_desc{sizeof userNameOid, userNameOid};
gss_OID_desc __gss_c_nt_hostbased_service_oid_desc{sizeof hostbasedServiceOid, hostbasedServiceOid};
#else
// MIT's header declares the types as pointers.
namespace {
gss_OID_desc userName{sizeof userNameOid, userNameOid};
gss_OID_desc hostbasedService{sizeof hostbasedServiceOid, hostbasedServiceOid};
}  // namespace

gss_OID GSS_C_NT_USER_NAME = &userName;
gss_OID GSS_C_NT_HOSTBASED_SERVICE = &hostbasedService;
#endif

// Defines `name` with the parameters gssapi.h declares for it (the compiler
// refuses any that differ) and hands the call to the library's `name`.
#define KX_GSS_FORWARD(name, params, args)                                                      \
  extern "C" OM_uint32 KRB5_CALLCONV name params {                                              \
    static const auto real = reinterpret_cast<decltype(&name)>(lookUp(#name));                  \
    return real ? real args : unavailable(minorStatus);                                         \
  }

KX_GSS_FORWARD(gss_accept_sec_context,
               (OM_uint32 * minorStatus, gss_ctx_id_t* contextHandle, gss_cred_id_t acceptorCredHandle,
                gss_buffer_t inputTokenBuffer, gss_channel_bindings_t inputChanBindings, gss_name_t* srcName,
                gss_OID* mechType, gss_buffer_t outputToken, OM_uint32* retFlags, OM_uint32* timeRec,
                gss_cred_id_t* delegatedCredHandle),
               (minorStatus, contextHandle, acceptorCredHandle, inputTokenBuffer, inputChanBindings, srcName,
                mechType, outputToken, retFlags, timeRec, delegatedCredHandle))
KX_GSS_FORWARD(gss_acquire_cred,
               (OM_uint32 * minorStatus, gss_name_t desiredName, OM_uint32 timeReq, gss_OID_set desiredMechs,
                gss_cred_usage_t credUsage, gss_cred_id_t* outputCredHandle, gss_OID_set* actualMechs,
                OM_uint32* timeRec),
               (minorStatus, desiredName, timeReq, desiredMechs, credUsage, outputCredHandle, actualMechs,
                timeRec))
KX_GSS_FORWARD(gss_add_oid_set_member, (OM_uint32 * minorStatus, gss_OID memberOid, gss_OID_set* oidSet),
               (minorStatus, memberOid, oidSet))
KX_GSS_FORWARD(gss_create_empty_oid_set, (OM_uint32 * minorStatus, gss_OID_set* oidSet), (minorStatus, oidSet))
KX_GSS_FORWARD(gss_display_name,
               (OM_uint32 * minorStatus, gss_name_t inputName, gss_buffer_t outputNameBuffer,
                gss_OID* outputNameType),
               (minorStatus, inputName, outputNameBuffer, outputNameType))
KX_GSS_FORWARD(gss_display_status,
               (OM_uint32 * minorStatus, OM_uint32 statusValue, int statusType, gss_OID mechType,
                OM_uint32* messageContext, gss_buffer_t statusString),
               (minorStatus, statusValue, statusType, mechType, messageContext, statusString))
KX_GSS_FORWARD(gss_get_mic,
               (OM_uint32 * minorStatus, gss_ctx_id_t contextHandle, gss_qop_t qopReq, gss_buffer_t messageBuffer,
                gss_buffer_t messageToken),
               (minorStatus, contextHandle, qopReq, messageBuffer, messageToken))
KX_GSS_FORWARD(gss_import_name,
               (OM_uint32 * minorStatus, gss_buffer_t inputNameBuffer, gss_OID inputNameType, gss_name_t* outputName),
               (minorStatus, inputNameBuffer, inputNameType, outputName))
KX_GSS_FORWARD(gss_indicate_mechs, (OM_uint32 * minorStatus, gss_OID_set* mechSet), (minorStatus, mechSet))
KX_GSS_FORWARD(gss_init_sec_context,
               (OM_uint32 * minorStatus, gss_cred_id_t claimantCredHandle, gss_ctx_id_t* contextHandle,
                gss_name_t targetName, gss_OID mechType, OM_uint32 reqFlags, OM_uint32 timeReq,
                gss_channel_bindings_t inputChanBindings, gss_buffer_t inputToken, gss_OID* actualMechType,
                gss_buffer_t outputToken, OM_uint32* retFlags, OM_uint32* timeRec),
               (minorStatus, claimantCredHandle, contextHandle, targetName, mechType, reqFlags, timeReq,
                inputChanBindings, inputToken, actualMechType, outputToken, retFlags, timeRec))
KX_GSS_FORWARD(gss_inquire_cred,
               (OM_uint32 * minorStatus, gss_cred_id_t credHandle, gss_name_t* name, OM_uint32* lifetime,
                gss_cred_usage_t* credUsage, gss_OID_set* mechanisms),
               (minorStatus, credHandle, name, lifetime, credUsage, mechanisms))
KX_GSS_FORWARD(gss_inquire_cred_by_mech,
               (OM_uint32 * minorStatus, gss_cred_id_t credHandle, gss_OID mechType, gss_name_t* name,
                OM_uint32* initiatorLifetime, OM_uint32* acceptorLifetime, gss_cred_usage_t* credUsage),
               (minorStatus, credHandle, mechType, name, initiatorLifetime, acceptorLifetime, credUsage))
KX_GSS_FORWARD(gss_release_buffer, (OM_uint32 * minorStatus, gss_buffer_t buffer), (minorStatus, buffer))
KX_GSS_FORWARD(gss_release_cred, (OM_uint32 * minorStatus, gss_cred_id_t* credHandle), (minorStatus, credHandle))
KX_GSS_FORWARD(gss_release_name, (OM_uint32 * minorStatus, gss_name_t* inputName), (minorStatus, inputName))
KX_GSS_FORWARD(gss_release_oid_set, (OM_uint32 * minorStatus, gss_OID_set* set), (minorStatus, set))
KX_GSS_FORWARD(gss_test_oid_set_member,
               (OM_uint32 * minorStatus, gss_OID member, gss_OID_set set, int* present),
               (minorStatus, member, set, present))
KX_GSS_FORWARD(gss_verify_mic,
               (OM_uint32 * minorStatus, gss_ctx_id_t contextHandle, gss_buffer_t messageBuffer,
                gss_buffer_t messageToken, gss_qop_t* qopState),
               (minorStatus, contextHandle, messageBuffer, messageToken, qopState))

#undef KX_GSS_FORWARD
