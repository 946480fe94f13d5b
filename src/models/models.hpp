// The registration API's JSON records. Member order is the wire order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ravik::models {

// Describe hands each member to the visitor v with its wire key in declaration order, so whatever
// v does is applied to every field under that key.
struct Registration {
  static constexpr const char* kTypeName = "models.Registration";

  std::string Key;
  std::string InstallID;
  std::string FcmToken;
  std::string Tos;
  std::string Model;
  std::string Serial;
  std::string OsVersion;
  std::string KeyType;
  std::string TunType;
  std::string Locale;

  template <class V>
  void Describe(V& v) {
    v("key", Key);
    v("install_id", InstallID);
    v("fcm_token", FcmToken);
    v("tos", Tos);
    v("model", Model);
    // The member is named Serial, but its key is serial_number.
    v("serial_number", Serial);
    v("os_version", OsVersion);
    v("key_type", KeyType);
    v("tunnel_type", TunType);
    v("locale", Locale);
  }
};

// Name alone goes through v.omitempty instead of v; the other three fields always go through v.
struct DeviceUpdate {
  static constexpr const char* kTypeName = "models.DeviceUpdate";

  std::string Key;
  std::string KeyType;
  std::string TunType;
  std::string Name;

  template <class V>
  void Describe(V& v) {
    v("key", Key);
    v("key_type", KeyType);
    v("tunnel_type", TunType);
    v.omitempty("name", Name);
  }
};

// Counts default to 0, the flag to false and the strings to empty.
struct Account {
  static constexpr const char* kTypeName = "models.Account";

  std::string ID;
  std::string AccountType;
  std::string Created;
  std::string Updated;
  std::string Managed;
  std::string Organization;
  int64_t PremiumData = 0;
  int64_t Quota = 0;
  bool TunnelPlus = false;
  int64_t ReferralCount = 0;
  int64_t ReferralRenewalCount = 0;
  std::string Role;

  template <class V>
  void Describe(V& v) {
    v("id", ID);
    v("account_type", AccountType);
    v("created", Created);
    v("updated", Updated);
    v("managed", Managed);
    v("organization", Organization);
    v("premium_data", PremiumData);
    v("quota", Quota);
    v("tunnel_plus", TunnelPlus);
    v("referral_count", ReferralCount);
    // The key is referral_renewal_countdown, which differs from the member's name.
    v("referral_renewal_countdown", ReferralRenewalCount);
    v("role", Role);
  }
};

struct Endpoint {
  static constexpr const char* kTypeName = "models.Endpoint";

  std::string V4;
  std::string V6;
  std::string Host;
  // Passed to v as a vector of 64-bit integers under the key ports.
  std::vector<int64_t> Ports;

  template <class V>
  void Describe(V& v) {
    v("v4", V4);
    v("v6", V6);
    v("host", Host);
    v("ports", Ports);
  }
};

struct Peer {
  static constexpr const char* kTypeName = "models.Peer";

  std::string PublicKey;
  // Qualified with models:: because the member named Endpoint hides the type's name inside this
  // struct; the same applies to Interface, Services, Account, Config and Policy below.
  models::Endpoint Endpoint;

  template <class V>
  void Describe(V& v) {
    v("public_key", PublicKey);
    // A nested record with its own Describe, passed to v whole under the key endpoint.
    v("endpoint", Endpoint);
  }
};

struct Addresses {
  static constexpr const char* kTypeName = "models.Addresses";

  std::string V4;
  std::string V6;

  template <class V>
  void Describe(V& v) {
    v("v4", V4);
    v("v6", V6);
  }
};

struct Interface {
  static constexpr const char* kTypeName = "models.Interface";

  models::Addresses Addresses;

  template <class V>
  void Describe(V& v) {
    v("addresses", Addresses);
  }
};

struct Services {
  static constexpr const char* kTypeName = "models.Services";

  std::string HTTPProxy;

  template <class V>
  void Describe(V& v) {
    v("http_proxy", HTTPProxy);
  }
};

// The tunnel section of an account answer.
struct Config {
  static constexpr const char* kTypeName = "models.Config";

  std::string ClientID;
  // One entry per peer, each carrying a public key and an endpoint.
  std::vector<Peer> Peers;
  models::Interface Interface;
  models::Services Services;

  template <class V>
  void Describe(V& v) {
    v("client_id", ClientID);
    v("peers", Peers);
    v("interface", Interface);
    v("services", Services);
  }
};

struct Policy {
  static constexpr const char* kTypeName = "models.Policy";

  std::string TunnelProtocol;

  template <class V>
  void Describe(V& v) {
    v("tunnel_protocol", TunnelProtocol);
  }
};

// The largest record: device fields at the top level, with the Account, Config and Policy records
// nested under their own keys.
struct AccountData {
  static constexpr const char* kTypeName = "models.AccountData";

  std::string ID;
  std::string Type;
  std::string Model;
  std::string Name;
  std::string Key;
  std::string KeyType;
  std::string TunType;
  models::Account Account;
  models::Config Config;
  bool TunnelEnabled = false;
  bool Waitlist = false;
  std::string Created;
  std::string Updated;
  std::string Tos;
  int64_t Place = 0;
  std::string Locale;
  bool Enabled = false;
  std::string InstallID;
  std::string Token;
  std::string FcmToken;
  std::string SerialNumber;
  models::Policy Policy;

  template <class V>
  void Describe(V& v) {
    v("id", ID);
    v("type", Type);
    v("model", Model);
    v("name", Name);
    v("key", Key);
    v("key_type", KeyType);
    v("tunnel_type", TunType);
    v("account", Account);
    v("config", Config);
    v("tunnel_enabled", TunnelEnabled);
    // The member is named Waitlist, but its key is waitlist_enabled.
    v("waitlist_enabled", Waitlist);
    v("created", Created);
    v("updated", Updated);
    v("tos", Tos);
    v("place", Place);
    v("locale", Locale);
    v("enabled", Enabled);
    v("install_id", InstallID);
    v("token", Token);
    v("fcm_token", FcmToken);
    v("serial_number", SerialNumber);
    v("policy", Policy);
  }
};

}  // namespace ravik::models
