// A library with registration entry points for the "Register Library"
// tests: it registers one class the way a COM library does, through the
// registrar it is given. Setting VELMORA_REGISTRATION_FAIL makes both entry
// points fail.
#include "Win32/Registration.h"

#include <cstdlib>
#include <string>

namespace {

constexpr const char *kClsid = "CLSID\\{6F1D2C3B-4A5E-4F60-8172-93A4B5C6D7E8}";

int32_t Failing() {
  return std::getenv("VELMORA_REGISTRATION_FAIL") ? int32_t(0x80004005) : 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllRegisterServer(const SetuphostRegistrar *r) {
  if (int32_t hr = Failing())
    return hr;
  if (!r || r->size < sizeof(SetuphostRegistrar))
    return int32_t(0x80070057);
  const std::string server = std::string(kClsid) + "\\InprocServer32";
  int32_t hr = r->setString(r->context, 0, kClsid, "", "Velmora Widget");
  if (hr == 0)
    hr = r->setString(r->context, 0, server.c_str(), "", r->modulePath);
  if (hr == 0)
    hr = r->setString(r->context, 0, server.c_str(), "ThreadingModel", "Apartment");
  if (hr == 0)
    hr = r->setString(r->context, 0, "Velmora.Widget\\CLSID", "", "{6F1D2C3B-4A5E-4F60-8172-93A4B5C6D7E8}");
  if (hr == 0)
    hr = r->setDword(r->context, 2, "SOFTWARE\\Velmora\\Widget", "Registered", 1);
  return hr;
}

extern "C" __attribute__((visibility("default"))) int32_t DllUnregisterServer(const SetuphostRegistrar *r) {
  if (int32_t hr = Failing())
    return hr;
  int32_t hr = r->deleteTree(r->context, 0, kClsid);
  if (hr == 0)
    hr = r->deleteTree(r->context, 0, "Velmora.Widget");
  if (hr == 0)
    hr = r->deleteTree(r->context, 2, "SOFTWARE\\Velmora\\Widget");
  return hr;
}
