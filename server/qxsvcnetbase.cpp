/*
 * Answers network queries that need nothing remembered between calls, and moves GIS files in and
 * out of the output folder. ProcessRequest takes the pool's shared lock and hands the name to
 * DispatchRequest, which finds the row in Requests() and runs its lambda. The network lambdas
 * resolve argument 0 through NetworkOf, call the engine and pack what it returns into a variant.
 * GetFile and PutFile take no network number and work on plain names in the folder. Errors leave
 * as exceptions, which are logged and passed on to the middleware.
 */
#include "server/qxsvcnetbase.h"

#include <stdexcept>

#include "engine/qxmain2.h"
#include "server/qxdmmain.h"
#include "server/qxfilexfer.h"
#include "server/qxnets.h"

namespace qx {

using Self = TsvcQX_NetBase;
using A = const TVariantArray&;

// The flags leave out sfStateful, unlike those of the route calculation service, because no
// request keeps anything in this object for a later one.
mw::TServiceInfo TsvcQX_NetBase::ServiceInfo() {
  mw::TServiceInfo i;
  i.name = kName;
  i.version = kQXServiceVersion;
  i.description = "Handles all stateless network information procedures in the QXNetBase object.";
  i.syntaxDetails = QuotedList(FunctionList());
  i.assistance = kQXServiceAssistance;
  i.author = kQXServiceAuthor;
  i.flags = mw::sfDefault | mw::sfAuthenticate;
  return i;
}

// This list is what clients are shown; dispatch goes through Requests(). A new request therefore
// needs an entry in both places.
const std::vector<std::string>& TsvcQX_NetBase::FunctionList() {
  static const std::vector<std::string> names = {
      "AirDistNode", "AirDistPos", "CheckLink", "CheckNode", "Coordinate2Location", "Coordinate2LocationSimple",
      "Coordinate2Node", "ErrorMsg", "ExternIDfindID", "ExternIDfindIndex", "GetLinkDist", "GetLinkSpeed",
      "GetLinkTime", "GetOpenStatus", "LinkMax", "Location2Coordinate", "NWLoaded", "NetworkLength", "NodeCoordX",
      "NodeCoordY", "NodeMax", "RoadName1_Get", "RoundAboutExitnode", "Roundabout", "Valency", "CoordSys",
      "GetFile", "PutFile", "GetServerVersion", "Link2FromNode", "Link2ToNode", "Node2Link"};
  return names;
}

// The reference points into the shared pool, so it may be used only while the lock taken in
// ProcessRequest is held.
TQXnetBase& TsvcQX_NetBase::NetworkOf(const TVariantArray& args) { return GetNetwork(Server(), ArgInt(args, 0)); }

// The two requests that add links to or take them from the snapping ignore set are left out: the
// Linux server never offered them, and one request set on every platform keeps clients portable.
const std::vector<TQXRequest<TsvcQX_NetBase>>& TsvcQX_NetBase::Requests() {
  // FindRequest builds its lookup once per service type and keeps pointers to these rows, so the
  // vector has to stay static and unchanged. If two rows differ only in case, the first one wins.
  // The number after the syntax text has to cover the highest argument index the lambda reads:
  // AirDistNode reads 0 to 2 and asks for 3.
  static const std::vector<TQXRequest<Self>> table = {
      {"AirDistNode", "networkid:integer, code:integer, node2:integer -> result|errcode:double", 3,
       [](Self& s, A a) { return ResDouble(s.NetworkOf(a).AirDistNode(ArgInt(a, 1), ArgInt(a, 2))); }},
      {"AirDistPos", "networkid:integer, xlong1:double, ylat1:double, xlong2:double, ylat2:double -> result|errcode:double", 5,
       [](Self& s, A a) {
         return ResDouble(s.NetworkOf(a).AirDistPos(ArgDouble(a, 1), ArgDouble(a, 2), ArgDouble(a, 3), ArgDouble(a, 4)));
       }},
      {"CheckLink", "networkid:integer, link:integer -> result:boolean", 2,
       [](Self& s, A a) { return TVariant(s.NetworkOf(a).CheckLink(ArgInt(a, 1))); }},
      {"CheckNode", "networkid:integer, node:integer -> result:boolean", 2,
       [](Self& s, A a) { return TVariant(s.NetworkOf(a).CheckNode(ArgInt(a, 1))); }},
      {"Coordinate2Location",
       "networkid:integer, xlongv:double, ylatv:double -> [errcode:integer, link:longint, percent:double, side:integer, "
       "dist:double, xlongnew:double, ylatnew:double]",
       3,
       [](Self& s, A a) {
         // The outputs start at zero and the engine fills them by reference, so the answer has the
         // same seven elements whatever the code is. Clients read them by position, with the code
         // first.
         TQXnetBase& n = s.NetworkOf(a);
         int32_t link = 0, side = 0;
         double percent = 0, dist = 0, x = 0, y = 0;
         const int32_t code = n.Coordinate2Location(ArgDouble(a, 1), ArgDouble(a, 2), link, percent, side, dist, x, y);
         return TVariant::MakeArray({ResInt(code), ResInt(link), ResDouble(percent), ResInt(side), ResDouble(dist),
                                     ResDouble(x), ResDouble(y)});
       }},
      {"Coordinate2LocationSimple",
       "networkid:integer, xlongv:double, ylatv:double -> [errcode:integer, link:longint, percent:double]", 3,
       [](Self& s, A a) {
         TQXnetBase& n = s.NetworkOf(a);
         int32_t link = 0;
         double percent = 0;
         const int32_t code = n.Coordinate2LocationSimple(ArgDouble(a, 1), ArgDouble(a, 2), link, percent);
         return TVariant::MakeArray({ResInt(code), ResInt(link), ResDouble(percent)});
       }},
      {"Coordinate2Node", "networkid:integer, xlongv:double, ylatv:double -> [errcode:integer, node:integer, dist:double]", 3,
       [](Self& s, A a) {
         TQXnetBase& n = s.NetworkOf(a);
         int32_t node = 0;
         double dist = 0;
         const int32_t code = n.Coordinate2Node(ArgDouble(a, 1), ArgDouble(a, 2), node, dist);
         return TVariant::MakeArray({ResInt(code), ResInt(node), ResDouble(dist)});
       }},
      {"ErrorMsg", "networkid:integer, code:integer -> result:string", 2,
       [](Self& s, A a) {
         s.NetworkOf(a);  // the text needs no network, but the number must name one
         return TVariant(TQXnetBase::ErrorMsg(ArgInt(a, 1)));
       }},
      {"ExternIDfindID", "networkid:integer, index:integer -> result:string", 2,
       [](Self& s, A a) {
         // The text starts empty, so that is what the client gets when the lookup writes nothing.
         std::string id;
         s.NetworkOf(a).ExternIDfindID(ArgInt(a, 1), id);
         return TVariant(id);
       }},
      {"ExternIDfindIndex", "networkid:integer, index:string -> result|errcode:integer", 2,
       [](Self& s, A a) { return ResInt(s.NetworkOf(a).ExternIDfindIndex(ArgString(a, 1))); }},
      {"GetLinkDist", "networkid:integer, link:integer -> result|errcode:single", 2,
       [](Self& s, A a) { return ResDouble(s.NetworkOf(a).GetLinkDist(ArgInt(a, 1))); }},
      {"GetLinkSpeed", "networkid:integer, link:integer -> result|errcode:single", 2,
       [](Self& s, A a) { return ResDouble(s.NetworkOf(a).GetLinkSpeed(ArgInt(a, 1))); }},
      {"GetLinkTime", "networkid:integer, link:integer -> result|errcode:single", 2,
       [](Self& s, A a) { return ResDouble(s.NetworkOf(a).GetLinkTime(ArgInt(a, 1))); }},
      {"GetOpenStatus", "networkid:integer, link:longint -> result|errcode:longint", 2,
       [](Self& s, A a) { return ResInt(s.NetworkOf(a).GetOpenStatus(ArgInt(a, 1))); }},
      {"LinkMax", "networkid:integer -> result|errcode:longint", 1,
       [](Self& s, A a) { return ResInt(s.NetworkOf(a).LinkMax()); }},
      {"Location2Coordinate", "networkid:integer, link:integer, percent:double -> [errcode:integer, xlong:double, ylat:double]", 3,
       [](Self& s, A a) {
         TQXnetBase& n = s.NetworkOf(a);
         double x = 0, y = 0;
         const int32_t code = n.Location2Coordinate(ArgInt(a, 1), ArgDouble(a, 2), x, y);
         return TVariant::MakeArray({ResInt(code), ResDouble(x), ResDouble(y)});
       }},
      {"NWLoaded", "networkid:integer -> boolean", 1, [](Self& s, A a) { return TVariant(s.NetworkOf(a).NWLoaded()); }},
      {"NetworkLength", "networkid:integer -> result|errcode:longint", 1,
       [](Self& s, A a) { return ResDouble(s.NetworkOf(a).NetworkLength()); }},
      {"NodeCoordX", "networkid:integer, node:integer -> result|errcode:double", 2,
       [](Self& s, A a) { return ResDouble(s.NetworkOf(a).NodeCoordX(ArgInt(a, 1))); }},
      {"NodeCoordY", "networkid:integer, node:integer -> result|errcode:double", 2,
       [](Self& s, A a) { return ResDouble(s.NetworkOf(a).NodeCoordY(ArgInt(a, 1))); }},
      {"NodeMax", "networkid:integer -> result|errcode:longint", 1,
       [](Self& s, A a) { return ResInt(s.NetworkOf(a).NodeMax()); }},
      {"RoadName1_Get", "networkid:integer, id:integer, linkid:integer -> [errcode:integer, text:string]", 3,
       [](Self& s, A a) {
         TQXnetBase& n = s.NetworkOf(a);
         std::string text;
         // The name id comes before the link number. Both are integers, so swapping them would
         // compile and ask for something else.
         const int32_t code = n.RoadName1_Get(ArgInt(a, 1), ArgInt(a, 2), text);
         return TVariant::MakeArray({ResInt(code), TVariant(text)});
       }},
      {"RoundAboutExitnode", "networkid:integer, node:integer -> result:boolean", 2,
       [](Self& s, A a) { return TVariant(s.NetworkOf(a).RoundAboutExitnode(ArgInt(a, 1))); }},
      {"Roundabout", "networkid:integer, link:integer -> result:boolean", 2,
       [](Self& s, A a) { return TVariant(s.NetworkOf(a).Roundabout(ArgInt(a, 1))); }},
      {"Valency", "networkid:integer, node:integer -> result|errcode:integer", 2,
       [](Self& s, A a) { return ResInt(s.NetworkOf(a).Valency(ArgInt(a, 1))); }},
      {"CoordSys", "networkid:integer -> coordsys:string", 1,
       [](Self& s, A a) { return TVariant(s.NetworkOf(a).GetCoordsys()); }},
      {"GetFile",
       "fileformat:integer, fileidentifier:string -> [MIFFile:binary, MIDFile:binary] | [SHPFile:binary, "
       "SHXFile:binary, DBFFile:binary] | [TABFile:binary, MAPFile:binary, IDFile:binary, DATFile:binary] | "
       "[XMLFile:binary, XSDFile:binary]",
       2, [](Self& s, A a) { return s.GetFile(a); }},
      {"PutFile", "ext:string, data:binary -> filename:string", 2, [](Self& s, A a) { return s.PutFile(a); }},
      {"GetServerVersion", nullptr, 0, [](Self&, A) { return TVariant(kQXServiceVersion); }},
      {"Link2FromNode", "networkid:integer, link:integer -> node:integer", 2,
       [](Self& s, A a) { return ResInt(s.NetworkOf(a).Link2FromNode(ArgInt(a, 1))); }},
      {"Link2ToNode", "networkid:integer, link:integer -> node:integer", 2,
       [](Self& s, A a) { return ResInt(s.NetworkOf(a).Link2ToNode(ArgInt(a, 1))); }},
      {"Node2Link", "networkid:integer, node:integer, index:integer -> result|errcode:longint", 3,
       [](Self& s, A a) { return ResInt(s.NetworkOf(a).Node2Link(ArgInt(a, 1), ArgInt(a, 2))); }},
  };
  return table;
}

TVariant TsvcQX_NetBase::ProcessRequest(const std::string& function, const mw::TClientIdentity& client,
                                        const TVariantArray& args) {
  try {
    // Fetching the pool inside the try block means that a failure there is logged too. The lock
    // lives to the end of the block and so covers file transfers as well; on an exception it is
    // released before the catch block writes its line.
    TQXNets& nets = GetNets(Server());
    auto use = nets.LockShared();  // a reload must not free a network under the request
    return DispatchRequest(*this, Requests(), function, client, args);
  } catch (const std::exception& e) {
    LogRequestException(kName, function, e.what());
    throw;
  }
}

namespace {
// The order here is the order of the byte arrays in the GetFile answer: a shape request gives shp,
// shx, dbf. The lists are static because pointers to them are returned. A format without files,
// such as gf_Array, ends in the default branch.
const std::vector<const char*>* ExtensionsOf(int32_t format) {
  static const std::vector<const char*> mif = {"mif", "mid"}, shp = {"shp", "shx", "dbf"},
                                        tab = {"tab", "map", "id", "dat"}, gml = {"xml", "xsd"}, kml = {"kml"};
  switch (format) {
    case gf_MIF: return &mif;
    case gf_SHP: return &shp;
    case gf_MITAB: return &tab;
    case gf_GML2: return &gml;
    case gf_KML2: return &kml;
    default: return nullptr;
  }
}
}  // namespace

TVariant TsvcQX_NetBase::GetFile(const TVariantArray& args) {
  const int32_t format = ArgInt(args, 0);
  const std::string id = ArgString(args, 1);
  const auto* extensions = ExtensionsOf(format);
  if (!extensions) throw std::runtime_error("Unsupported fileformat for file transfer.");
  if (!sys::IsBareFileName(id))
    throw std::runtime_error("File identifier refused: only a plain file name of the GIS output folder is allowed.");
  // Folder and name are joined without a separator below, so the configured directory has to end
  // in one.
  const std::string folder = GetConfigurations(Server()).GISFileDirectory;
  TVariantArray files;
  for (const char* ext : *extensions) {
    const std::string name = id + "." + ext;
    TBytes data;
    std::string error;
    if (!sys::ReadRegularFile(folder + name, data, error))
      throw std::runtime_error("Cannot open file " + name + ": " + error);
    files.emplace_back(std::move(data));
  }
  return TVariant(std::move(files));
}

// Stores one client file under a name the server draws and returns that name with its extension
// but without the folder. The client chooses only the extension, and files sent one by one are not
// given a common base name.
TVariant TsvcQX_NetBase::PutFile(const TVariantArray& args) {
  const std::string ext = ArgString(args, 0);
  // The extension is appended to the generated name, so a path separator in it could lead out of
  // the folder; that is why it gets the test meant for file names.
  if (!sys::IsBareFileName(ext))
    throw std::runtime_error("File extension refused: the file must stay a plain file name of the GIS output folder.");
  // The index is not checked here; it relies on the required count of 2 in the PutFile row, which
  // DispatchRequest checks first.
  if (!args[1].IsBytes() && !args[1].IsArray()) throw std::runtime_error("PutFile data must be a byte array.");
  const TBytes data = args[1].AsBytes();
  // Names come from a counter, so a taken one is rare (a file left from an earlier run with the
  // short names); the bound only keeps a folder full of such files from holding the request.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // A new name is drawn on each turn, since trying the same one again would meet the same file.
    std::string fullName, name;
    NewGISFileName(Server(), fullName, name);
    std::string error;
    // Creating the file is also the test for a taken name. A separate test beforehand would leave
    // a gap in which a request running at the same time could take the name.
    switch (sys::CreateNewFile(fullName + "." + ext, data, error)) {
      case sys::TCreateResult::Created: return TVariant(name + "." + ext);
      // This continues the for loop, not the switch. A taken name is the one outcome that is
      // retried; a failed creation ends the request at once.
      case sys::TCreateResult::Exists: continue;
      case sys::TCreateResult::Failed: throw std::runtime_error("Cannot create file " + name + "." + ext + ": " + error);
    }
  }
  throw std::runtime_error("Cannot create a file of a new name in the GIS output folder.");
}

}  // namespace qx
