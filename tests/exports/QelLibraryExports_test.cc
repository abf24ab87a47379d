// libqel.so exports the system's C names, and nothing else but the names that docs/architecture.md lists
// under "What libqel.so exports". The names are read from the dynamic symbol table of the
// built library's ELF file: what is checked is what a program linking the library, or a
// lookup by name with dlsym, finds in it.

#include <gtest/gtest.h>

#include <cxxabi.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------
// The system's names, by area. A module's names are its name followed by a suffix: the
// type protocol's members (Members) and its own functions and globals (more).

enum Members : unsigned {
    kProtocol = 1,        // _makeFromJson, _getJson, _getSummary, _makeFromString, _getString, _retain, _release
    kOrder = 2,           // _areEqual, _isLessThan
    kAllowedValues = 4,   // _getAllowedValues
    kInterprocess = 8,    // _getInterprocessJson, _getInterprocessString
    kModuleDetails = 16,  // __moduleDetails
};

struct Module {
    std::string name;
    unsigned members;
    std::vector<const char *> more;
};

// The composition runtime: the process entry and the runtime state, the persistent state's
// event ids and trigger-worker group, the thread manager, node and port contexts, the node
// registry, the live-edit diff, the wire framing and the telemetry.
const char *const kRuntime[] = {
    "qelInit", "qelInitInProcess", "qelFini", "qelFiniRuntimeState", "qelGetWorkingDirectory", "qelGetRunnerPid",
    "qelStopComposition", "qelAddCompositionFiniCallback", "qelDisableTermination", "qelEnableTermination",
    "qelIsCurrentCompositionStopped", "qelIsPaused", "qelGetNextEventId", "qelGetTriggerWorkersScheduled",
    "qelRuntimeState", "QelApp_mainThread",
    // Thread manager.
    "qelScheduleTriggerWorker", "qelScheduleChainWorker", "qelGrantThreadsToChain", "qelGrantThreadsToSubcomposition",
    "qelReturnThreadsForChainWorker", "qelReturnThreadsForTriggerWorker",
    // Node and port contexts.
    "qelCreatePortContext", "qelCreateNodeContext", "qelFreePortContext", "qelFreeNodeContext",
    "qelSetPortContextEvent", "qelGetPortContextEvent", "qelSetPortContextData", "qelGetPortContextData",
    "qelRetainPortContextData", "qelGetPortContextTriggerQueue", "qelGetPortContextTriggerSemaphore",
    "qelSetPortContextTriggerFunction", "qelGetPortContextTriggerFunction", "qelSetNodeContextPortContexts",
    "qelGetNodeContextPortContext", "qelSetNodeContextInstanceData", "qelGetNodeContextInstanceData",
    "qelGetNodeContextSemaphore", "qelSetNodeContextClaimingEventId", "qelGetNodeContextClaimingEventId",
    "qelGetNodeContextExecutingGroup", "qelSetNodeContextExecutingEventId", "qelGetNodeContextExecutingEventId",
    "qelSetNodeContextOutputEvent", "qelGetNodeContextOutputEvent", "qelResetNodeContextEvents",
    // Node registry.
    "qelAddNodeMetadata", "qelAddPortMetadata", "qelGetNodeContext", "qelGetCompositionContext", "qelGetDataForPort",
    "qelGetNodeSemaphoreForPort", "qelGetNodeIndexForPort", "qelGetTypeIndexForPort",
    "qelInitContextForTopLevelComposition", "qelFiniContextForTopLevelComposition",
    // Composition diff.
    "qelSetCompositionDiff", "qelIsNodeBeingAddedOrReplaced", "qelIsNodeBeingRemovedOrReplaced",
    // Wire framing.
    "qelSend", "qelInitMessageWithString", "qelInitMessageWithInt", "qelInitMessageWithBool", "qelReceiveBlocking",
    "qelReceiveAndCopyString", "qelCopyStringFromMessage", "qelReceiveInt", "qelReceiveUnsignedInt64",
    "qelReceiveBool", "QelTelemetry_hasMoreToReceive", "qelMemoryBarrier",
    // Telemetry and port values as text.
    "qelSendNodeExecutionStarted", "qelSendNodeExecutionFinished", "qelSendInputPortsUpdated",
    "qelSendOutputPortsUpdated", "qelSendPublishedOutputPortsUpdated", "qelSendEventDropped", "qelSendError",
    "qelShouldSendPortDataTelemetry", "qelGetInputPortString", "qelGetOutputPortString",
};

// The host application and heap services (event loop, log, framework paths, composition
// states and worker contexts, the reference-counting heap), and the C face of the dispatch
// layer and of the value-origin mark that the compiled composition calls (the layer's C++
// functions and QelValuesFromAnotherProcessScope, inline over the mark, have no exported
// symbol). QelRuntimeUtilities::hash, a C++ name, is the runtime's own: nothing outside the
// library calls it.
const char *const kHost[] = {
    "QelLog", "QelLog_backtrace", "QelIsDebugEnabled", "QelLogGetElapsedTime", "QelEventLoop_processEvent",
    "QelEventLoop_break", "QelEventLoop_mayBeTerminated", "QelEventLoop_installSignalHandlers",
    "QelEventLoop_disableAppNap", "QelEventLoop_getDispatchInteractiveAttribute", "QelApp_getQelFrameworkPath",
    "QelApp_getQelRunnerFrameworkPath", "QelAddCompositionFiniCallback", "qelCreateCompositionState",
    "qelFreeCompositionState", "qelAddCompositionStateToThreadLocalStorage",
    "qelRemoveCompositionStateFromThreadLocalStorage", "qelCreateTriggerWorkerContext", "qelFreeTriggerWorkerContext",
    "qelCreatePublishedInputWorkerContext", "QelRegisterF", "QelRegisterSingletonF", "QelRetain", "QelRelease",
    "QelHeap_report",
    // Dispatch layer and value origin.
    "QelDispatch_getGlobalQueue", "QelDispatch_syncF", "QelDispatchSemaphore_wait", "QelDispatchSemaphore_signal",
    "QelDispatchGroup_enter", "QelDispatchGroup_leave", "QelDispatchGroup_wait", "qelAreValuesFromAnotherProcess",
    "qelSetValuesFromAnotherProcess",
};

// The value types. Their inline helpers (QelReal_clamp, QelPoint3d_add,
// QelColor_lerp, ...) and file-local functions (QelTransform_isIdentity, ...) have no symbol;
// QelText_makeFromCFString has no CoreFoundation string to read here.
const Module kValueTypes[] = {
    {"QelBoolean", kProtocol | kAllowedValues | kModuleDetails, {}},
    {"QelInteger", kProtocol | kModuleDetails,
     {"_min", "_max", "_wrap", "_random", "_setRandomState", "_randomWithState", "_makeFromHexByte", "_hexToDec"}},
    {"QelReal", kProtocol | kModuleDetails, {"_min", "_max", "_average", "_wrap", "_random", "_randomWithState"}},
    {"QelText", kProtocol | kOrder | kModuleDetails,
     {"_make", "_makeFromData", "_makeFromMacRoman", "_makeFromUtf32", "_makeWithMaxLength", "_getUtf32Values",
      "_byteCount", "_length", "_isEmpty", "_isASCII7", "_isValidUtf8", "_substring", "_append",
      "_truncateWithEllipsis", "_replace", "_insert", "_removeAt", "_trim", "_format", "_changeCase", "_compare",
      "_findFirstOccurrence", "_findLastOccurrence", "_findOccurrences", "_isLessThanCaseInsensitive",
      "_isLessThanNumeric", "_split"}},
    {"QelTextCase", kProtocol | kAllowedValues | kModuleDetails, {}},
    {"QelTime", kProtocol | kOrder | kModuleDetails,
     {"_getCurrent", "_getComponents", "_make", "_makeFromISO8601", "_makeFromRFC822", "_makeFromUnknownFormat",
      "_stringForFormat", "_changeTo2DigitYear", "_format", "_formatWithLocale", "_isLeapYear", "_removeDate",
      "_areEqualWithinTolerance", "_areTimesOfDayEqualWithinTolerance", "_isTimeOfDayLessThan", "_round"}},
    {"QelTimeUnit", kProtocol | kOrder | kAllowedValues | kModuleDetails, {"_getSeconds"}},
    {"QelPoint2d", kProtocol | kOrder | kModuleDetails,
     {"_random", "_randomWithState", "_rectangleIntersection", "_rectangleUnion"}},
    {"QelPoint3d", kProtocol | kOrder | kModuleDetails, {"_random", "_randomWithState"}},
    {"QelPoint4d", kProtocol | kOrder | kModuleDetails, {"_random", "_randomWithState"}},
    {"QelColor", kProtocol | kOrder | kModuleDetails,
     {"_makeWithHSLA", "_makeWithCMYKA", "_getHSLA", "_getCMYKA", "_getHex", "_getLightness", "_getShortSummary",
      "_average", "_areEqualWithinTolerance"}},
    {"QelTransform", kProtocol | kModuleDetails,
     {"_makeIdentity", "_makeEuler", "_makeQuaternion", "_makeFromTarget", "_makeFromMatrix4x4", "_makeFrom2d",
      "_get2d", "_getMatrix", "_getBillboardMatrix", "_getEuler", "_getQuaternion", "_getDirection", "_composite",
      "_invertMatrix4x4", "_transformRectangle", "_rotationMatrixFromEuler", "_rotationMatrixFromQuaternion",
      "_quaternionFromBasis"}},
    {"QelTransform2d", kProtocol | kModuleDetails, {"_make", "_makeIdentity"}},
};
// The seconds from the Unix epoch to the time types' epoch.
const char *const kValueGlobals[] = {"QelUnixTimeOffset"};

// The graphics types and image rendering. The internal steps (the shader's
// ensure-uploaded step and image-macro rewrite, its noise textures and gradient strip, the
// image record's maker) have no symbol. Of the GL context and pool library, the pooled
// textures and buffers that images and meshes hold, and the receiver's signal of an
// interprocess image, have C names (QelGlContext_perform is inline over the C face that
// docs/architecture.md lists); the compiled stages and linked programs, the surface pool and the
// include table stay inside: only the library's own shader code and image forms use them.
const Module kGraphics[] = {
    {"QelImage", kProtocol | kOrder | kInterprocess | kModuleDetails,
     {"_make", "_makeClientOwned", "_makeClientOwnedGlTextureRectangle", "_deleteImage", "_free", "_isPopulated",
      "_isEmpty", "_getColorDepth", "_getWrapMode", "_setWrapMode", "_getRectangle", "_getBuffer",
      "_resolveInterprocessJsonOntoFramebuffer", "_makeColorImage", "_makeCopy", "_makeGlTextureRectangleCopy",
      "_areEqualWithinTolerance", "_blur", "_mapColors"}},
    {"QelImageColorDepth", kProtocol | kAllowedValues | kModuleDetails, {"_getGlInternalFormat"}},
    {"QelImageWrapMode", kProtocol | kAllowedValues | kModuleDetails, {}},
    {"QelImageRenderer", kModuleDetails, {"_make", "_render", "_draw", "_draw_internal", "_fini"}},
    {"QelImageBlur", kModuleDetails,
     {"_make", "_free", "_calculateWeights", "_blur", "_blurDirectionally", "_blurRadially"}},
    {"QelImageMapColors", kModuleDetails, {}},
    {"QelShader", kProtocol | kInterprocess,
     {"_make", "_free", "_addSource", "_upload", "_isTransformFeedback", "_getAttributeLocations",
      "_getExpectedOutputPrimitiveCount", "_setExpectedOutputPrimitiveCount", "_getMayChangeOutputPrimitiveCount",
      "_setMayChangeOutputPrimitiveCount", "_samplerCoordinatesFromQelCoordinates",
      "_samplerRectCoordinatesFromNormalizedCoordinates", "_samplerSizeFromQelSize", "_activate", "_deactivate",
      "_resetContext",
      // Uniforms.
      "_getUniform_QelImage", "_setUniform_QelImage", "_setUniform_QelBoolean", "_setUniform_QelInteger",
      "_setUniform_QelReal", "_setUniform_QelColor", "_setUniform_QelPoint2d", "_setUniform_QelPoint3d",
      "_setUniform_QelPoint4d", "_setUniform_mat2", "_setUniform_mat3", "_setUniform_mat4",
      "_setUniform_QelList_QelBoolean", "_setUniform_QelList_QelInteger", "_setUniform_QelList_QelReal",
      "_setUniform_QelList_QelColor", "_setUniform_QelList_QelPoint2d", "_setUniform_QelList_QelPoint3d",
      "_setUniform_QelList_QelPoint4d",
      // Built-in shaders.
      "_makeDefaultShader", "_make_QelShader", "_make_QelColor", "_make_QelImage", "_makeUnlitColorShader",
      "_makeUnlitImageShader", "_makeUnlitAlphaPassthruImageShader", "_makeGlTextureRectangleShader",
      "_makeGlTextureRectangleAlphaPassthruShader", "_makeUnlitCheckmarkShader", "_makeUnlitCircleShader",
      "_makeUnlitRoundedRectangleShader", "_makeUnlitRoundedRectangleTrackShader", "_makeLitColorShader",
      "_makeLitImageShader", "_makeLitImageDetailsShader", "_makeLinearGradientShader",
      "_setLinearGradientShaderValues", "_makeRadialGradientShader", "_setRadialGradientShaderValues",
      "_makeFrostedGlassShader", "_setFrostedGlassShaderValues"}},
    // The static initialiser of the per-context programs' lock.
    {"QelShaderContext", 0, {"_init"}},
    {"QelMesh", kProtocol | kInterprocess | kModuleDetails,
     {"_make", "_free", "_copy", "_copyShallow", "_isPopulated", "_elementAssemblyMethodFromCString",
      "_cStringForElementAssemblyMethod", "_getExpandedPrimitiveMode", "_upload", "_bounds", "_makeFromSingleSubmesh",
      "_makeSingletonFromSingleSubmesh", "_makeQuad", "_makeQuadWithoutNormals", "_makeEquilateralTriangle",
      "_makeCube", "_make_QelPoint2d", "_make_QelPoint3d"}},
    {"QelSubmesh", 0,
     {"_make", "_makeFromBuffers", "_makeGl", "_getGlMode", "_getSplitPrimitiveCount", "_getSplitVertexCount",
      "_getCompleteElementCount", "_getStride", "_getSummary", "_download"}},
    {"QelSubmeshMesh", 0, {"_download"}},
    // The GL pool library.
    {"QelGl", 0, {"_stringForConstant"}},
    {"QelGlTexturePool", 0, {"_use"}},
    {"QelGlTexture", 0, {"_retain", "_release", "_getType", "_getChannelCount"}},
    {"QelGlPool", 0, {"_use", "_retainF", "_releaseF"}},
    {"QelIoSurfacePool", 0, {"_signal"}},
};
// Graphics functions whose arguments are C++ objects here (a free block or texture provider
// as std::function, the GL context library's shader file), and the shader file's and issue
// collector's members: exported under their C++ names.
const char *const kGraphicsCxx[] = {
    "QelImage_makeFromBuffer", "QelImage_makeFromBufferWithStride",
    "QelImage_resolveInterprocessJsonUsingTextureProvider", "QelShader_makeFromFile",
    "QelShaderFile::QelShaderFile", "QelShaderFile::load", "QelShaderFile::expandedVertexSource",
    "QelShaderFile::expandedGeometrySource", "QelShaderFile::expandedFragmentSource", "QelShaderFile::stageName",
    "QelShaderIssues::addIssue", "QelShaderIssues::description"};

// The fourteen list types: QelList + operation + "_" + the element type, and the
// type protocol QelList_ + the element type + suffix.
const char *const kListOperations[] = {
    "Create", "CreateWithCount", "Copy", "Destroy", "GetCount", "GetValue", "GetData", "SetValue", "InsertValue",
    "PrependValue", "AppendValue", "ExchangeValues", "Shuffle", "Reverse", "Subset", "RemoveFirstValue",
    "RemoveLastValue", "RemoveAll", "RemoveValue"};
// Only where the element type has an order and an equality (the list's _areEqual and
// _isLessThan go with them).
const char *const kListComparisons[] = {"Sort", "RemoveDuplicates"};
struct ListType {
    const char *element;
    bool compares;
    std::vector<const char *> more;
};
const ListType kListTypes[] = {
    {"QelBoolean", true, {}},
    {"QelColor", true, {}},
    {"QelImage", true, {"_getInterprocessJson", "_getInterprocessString"}},
    {"QelImageColorDepth", false, {}},
    {"QelImageWrapMode", false, {}},
    {"QelInteger", true, {}},
    {"QelPoint2d", true, {}},
    {"QelPoint3d", true, {}},
    {"QelPoint4d", true, {}},
    {"QelReal", true, {}},
    {"QelText", true, {}},
    {"QelTextCase", false, {}},
    {"QelTime", true, {}},
    {"QelTimeUnit", true, {}},
};

void addModule(std::set<std::string> &names, const Module &module)
{
    const std::string &name = module.name;
    struct Group {
        unsigned member;
        std::vector<const char *> suffixes;
    };
    const Group groups[] = {
        {kProtocol, {"_makeFromJson", "_getJson", "_getSummary", "_makeFromString", "_getString", "_retain", "_release"}},
        {kOrder, {"_areEqual", "_isLessThan"}},
        {kAllowedValues, {"_getAllowedValues"}},
        {kInterprocess, {"_getInterprocessJson", "_getInterprocessString"}},
        {kModuleDetails, {"__moduleDetails"}},
    };
    for (const Group &group : groups)
        if (module.members & group.member)
            for (const char *suffix : group.suffixes)
                names.insert(name + suffix);
    for (const char *suffix : module.more)
        names.insert(name + suffix);
}

std::set<std::string> systemCNames()
{
    std::set<std::string> names(std::begin(kRuntime), std::end(kRuntime));
    names.insert(std::begin(kHost), std::end(kHost));
    for (const Module &module : kValueTypes)
        addModule(names, module);
    names.insert(std::begin(kValueGlobals), std::end(kValueGlobals));
    for (const Module &module : kGraphics)
        addModule(names, module);
    for (const ListType &list : kListTypes) {
        const std::string element = list.element;
        std::vector<std::string> operations(std::begin(kListOperations), std::end(kListOperations));
        if (list.compares)
            operations.insert(operations.end(), std::begin(kListComparisons), std::end(kListComparisons));
        for (const std::string &operation : operations)
            names.insert("QelList" + operation + "_" + element);
        addModule(names, {"QelList_" + element, kProtocol | kModuleDetails | (list.compares ? (unsigned)kOrder : 0u),
                          list.more});
    }
    return names;
}

// ---------------------------------------------------------------------------------------
// The library's dynamic symbols: every defined symbol of the dynamic symbol table that
// another image can bind to (global, weak or unique, default or protected visibility).

struct Exports {
    std::set<std::string> c;    // unmangled names
    std::set<std::string> cxx;  // C++ names, demangled, without their parameters
};

class ElfFile {
public:
    explicit ElfFile(const char *path)
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        auto header = read<Elf64_Ehdr>(0);
        if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
            throw std::runtime_error(std::string(path) + " is no 64-bit ELF file");
        for (size_t i = 0; i < header.e_shnum; ++i)
            sections.push_back(read<Elf64_Shdr>(header.e_shoff + i * header.e_shentsize));
    }

    template <typename T>
    T read(size_t offset) const
    {
        if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
            throw std::runtime_error("the ELF file ends early");
        T value;
        memcpy(&value, bytes.data() + offset, sizeof(T));
        return value;
    }

    std::string text(const Elf64_Shdr &table, size_t offset) const
    {
        if (offset >= table.sh_size || table.sh_offset + table.sh_size > bytes.size())
            throw std::runtime_error("a name lies outside its string table");
        const char *start = bytes.data() + table.sh_offset + offset;
        return std::string(start, strnlen(start, table.sh_size - offset));
    }

    std::vector<char> bytes;
    std::vector<Elf64_Shdr> sections;
};

// The demangled name without its parameters and ABI tags ("QelShaderFile::name[abi:cxx11]()"
// is "QelShaderFile::name").
std::string demangledName(const std::string &mangled)
{
    int status = 0;
    char *demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    free(demangled);
    name = name.substr(0, name.find('('));
    for (size_t tag; (tag = name.find("[abi:")) != std::string::npos;)
        name.erase(tag, name.find(']', tag) + 1 - tag);
    return name;
}

Exports readExports(const char *path)
{
    ElfFile elf(path);
    Exports exports;
    for (const Elf64_Shdr &section : elf.sections) {
        if (section.sh_type != SHT_DYNSYM || section.sh_link >= elf.sections.size())
            continue;
        const Elf64_Shdr &names = elf.sections[section.sh_link];
        for (size_t at = sizeof(Elf64_Sym); at + sizeof(Elf64_Sym) <= section.sh_size; at += sizeof(Elf64_Sym)) {
            auto symbol = elf.read<Elf64_Sym>(section.sh_offset + at);
            unsigned binding = ELF64_ST_BIND(symbol.st_info), visibility = ELF64_ST_VISIBILITY(symbol.st_other);
            if (symbol.st_shndx == SHN_UNDEF ||
                (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) ||
                (visibility != STV_DEFAULT && visibility != STV_PROTECTED))
                continue;
            std::string name = elf.text(names, symbol.st_name);
            if (name.rfind("_Z", 0) == 0)
                exports.cxx.insert(demangledName(name));
            else if (!name.empty())
                exports.c.insert(name);
        }
    }
    return exports;
}

// The names docs/architecture.md lists in its section "## What libqel.so exports": in each item, the
// backticked names before the colon that ends them ("- `a`, `b`: why"), C++ names without
// their parameters. An item may go on over lines indented by two blanks.
std::set<std::string> listedNames()
{
    std::ifstream in(QEL_SOURCE_DIR "/docs/architecture.md");
    std::vector<std::string> items;
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#", 0) == 0)
            inSection = line == "## What libqel.so exports";
        else if (inSection && line.rfind("- ", 0) == 0)
            items.push_back(line.substr(2));
        else if (inSection && !items.empty() && line.rfind("  ", 0) == 0)
            items.back().append(" ").append(line, 2, std::string::npos);
    }
    std::set<std::string> names;
    for (const std::string &item : items) {
        std::string head = item.substr(0, item.find("`:") + 1);
        for (size_t open = head.find('`'); open != std::string::npos;) {
            size_t close = head.find('`', open + 1);
            if (close == std::string::npos)
                break;
            names.insert(head.substr(open + 1, close - open - 1));
            open = head.find('`', close + 1);
        }
    }
    return names;
}

class LibraryExports : public ::testing::Test {
protected:
    static void SetUpTestSuite() { exports = new Exports(readExports(QEL_LIBRARY)); }
    static void TearDownTestSuite() { delete exports; }
    static Exports *exports;
};
Exports *LibraryExports::exports = nullptr;

TEST_F(LibraryExports, EveryNameOfTheSystemIsExported)
{
    for (const std::string &name : systemCNames())
        EXPECT_TRUE(exports->c.count(name)) << name << " is not exported";
    for (const char *name : kGraphicsCxx)
        EXPECT_TRUE(exports->cxx.count(name)) << name << " is not exported (under its C++ name)";
}

TEST_F(LibraryExports, NothingElseIsExportedButTheNamesTheDocsList)
{
    std::set<std::string> system = systemCNames(), listed = listedNames();
    ASSERT_FALSE(listed.empty()) << "docs/architecture.md has no section \"What libqel.so exports\" listing names";
    for (const std::string &name : exports->c)
        EXPECT_TRUE(system.count(name) || listed.count(name)) << name << " is exported, but docs/architecture.md does not list it";
    for (const std::string &name : exports->cxx)
        EXPECT_TRUE(listed.count(name)) << name << " is exported, but docs/architecture.md does not list it";
    for (const std::string &name : listed)
        EXPECT_TRUE(exports->c.count(name) || exports->cxx.count(name))
            << "docs/architecture.md lists " << name << ", which is not exported";
}

}  // namespace
