/*
 * Answers clients' questions about the services registered with the server. ProcessRequest folds
 * the function name to upper case, then returns either the names of the visible services or
 * details of the one service named in the first argument. Both paths go through Visible, so a
 * service left out of the list cannot be queried by name either.
 */
#include "common/qxascii.h"
#include "middleware/qxinventory.h"

namespace qx::mw {

namespace {

using ascii::Upper;

bool Visible(const TServiceDefinition& d) { return d.Enabled() && (d.Info().flags & sfHidden) == 0; }

}  // namespace

TServiceInfo TInventoryService::ServiceInfo() {
  TServiceInfo i;
  i.name = "INVENTORY";
  i.version = "1.0";
  i.description = "Lists the services of this server with their versions, descriptions and syntax details.";
  i.syntaxDetails = "\"Services\",\"ServiceInfo\",\"Version\",\"Description\",\"Syntax\",\"Assistance\",\"Author\"";
  i.assistance = "Services -> array of names; ServiceInfo(service:string) -> [name, version, description, "
                 "syntax, assistance, author, flags]; the other functions take a service name and return one text.";
  i.author = "QX Corvane development";
  i.flags = sfDefault | sfAuthenticate;
  return i;
}

TVariant TInventoryService::ProcessRequest(const std::string& function, const TClientIdentity& client,
                                           const TVariantArray& args) {
  const std::string f = Upper(function);
  if (f == "SERVICES") {
    TVariantArray names;
    for (TServiceDefinition* d : Server().ServiceDefinitions())
      if (Visible(*d)) names.emplace_back(d->Name());
    return TVariant(std::move(names));
  }
  static const char* kOneService[] = {"SERVICEINFO", "VERSION", "DESCRIPTION", "SYNTAX", "ASSISTANCE", "AUTHOR"};
  bool known = false;
  for (const char* n : kOneService) known = known || f == n;
  // Tested before the arguments, so an unknown function is reported as such even when the call
  // carries none.
  if (!known) RaiseFunctionNotAvailable(function);
  if (args.empty()) throw EMiddlewareError(code::ServiceException, "Missing arguments. Syntax: service:string");
  const std::string name = args[0].AsString();
  // A hidden or disabled service gives the same error as a name that does not exist.
  TServiceDefinition* d = Server().FindService(name);
  if (!d || !Visible(*d))
    throw EMiddlewareError(code::ServiceNotAvailable, "Service '" + EscapeClientText(name) + "' not available");
  const TServiceInfo& i = d->Info();
  if (f == "VERSION") return TVariant(i.version);
  if (f == "DESCRIPTION") return TVariant(i.description);
  if (f == "SYNTAX") return TVariant(i.syntaxDetails);
  if (f == "ASSISTANCE") return TVariant(i.assistance);
  if (f == "AUTHOR") return TVariant(i.author);
  // SERVICEINFO is the case left over, so a name added to kOneService needs its own branch above
  // or it returns this array. The element order is the one announced in the assistance text.
  return TVariant::MakeArray({TVariant(i.name), TVariant(i.version), TVariant(i.description), TVariant(i.syntaxDetails),
                              TVariant(i.assistance), TVariant(i.author), TVariant(i.flags)});
}

}  // namespace qx::mw
