// The runner-protocol reference (docs/runner-protocol.md) against the program: its table of
// control requests holds a row for every request the control listener dispatches, under the
// request's name, with the parts and the reply the request's decoding and answer take; its
// table of telemetry messages holds every message type; its tables of the composition's nodes
// and ports hold a row for every node and port of the composition's graph, and no other, with
// the port's direction and type.

#include "base/QelControlRequest.hh"
#include "base/QelTelemetry.h"
#include "composition/qozs_SorvanePnTvnm__graph.h"
#include "tests/tools/QelToolsTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qel::control::PartKind;
using qel::control::requestShapes;

const std::string sourceDir = QEL_SOURCE_DIR;

// The cells of one table row ("| a | b |"), trimmed.
std::vector<std::string> cellsOf(const std::string &line)
{
    std::vector<std::string> cells;
    std::stringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) {
        size_t first = cell.find_first_not_of(' '), last = cell.find_last_not_of(' ');
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    return cells;
}

// The names of an enumeration in base/QelTelemetry.h given a number ("Prefix... = N,"), by number.
std::map<int, std::string> enumeration(const std::string &prefix)
{
    std::string header = qeltest::fileText(sourceDir + "/base/QelTelemetry.h");
    std::map<int, std::string> names;
    std::regex entry("(" + prefix + "[A-Za-z]+) = (-?[0-9]+),");
    for (std::sregex_iterator it(header.begin(), header.end(), entry), end; it != end; ++it)
        names[std::stoi((*it)[2])] = (*it)[1];
    return names;
}

// The tables under the heading, each its rows of cells (its head row first, the rule left
// out), up to the next heading.
std::vector<std::vector<std::vector<std::string>>> tablesUnder(const std::string &document, const std::string &heading)
{
    std::vector<std::vector<std::vector<std::string>>> tables;
    std::stringstream lines(document);
    bool underHeading = false, inTable = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("#", 0) == 0) {
            if (underHeading)
                break;
            underHeading = line == heading;
            continue;
        }
        bool row = underHeading && line.rfind("|", 0) == 0;
        if (row && !inTable)
            tables.emplace_back();
        inTable = row;
        if (row && line.rfind("|---", 0) != 0)
            tables.back().push_back(cellsOf(line));
    }
    return tables;
}

// The rows of the first table after the heading, by the number in their first cell.
std::map<int, std::vector<std::string>> tableAfter(const std::string &document, const std::string &heading)
{
    std::map<int, std::vector<std::string>> rows;
    auto tables = tablesUnder(document, heading);
    if (!tables.empty())
        for (const std::vector<std::string> &cells : tables[0])
            if (!cells.empty() && std::regex_match(cells[0], std::regex("-?[0-9]+")))
                rows[std::stoi(cells[0])] = cells;
    return rows;
}

const std::string &reference()
{
    static const std::string text = qeltest::fileText(sourceDir + "/docs/runner-protocol.md");
    return text;
}

// The kinds of parts a row's parts cell lists: "int timeoutInSeconds, bool isBeingReplaced"
// gives int, bool; "none" gives nothing.
std::vector<std::string> partKindsIn(const std::string &cell)
{
    std::vector<std::string> kinds;
    if (cell.rfind("none", 0) == 0)
        return kinds;
    std::stringstream items(cell);
    for (std::string item; std::getline(items, item, ',');) {
        std::stringstream words(item);
        std::string kind;
        words >> kind;
        kinds.push_back(kind);
    }
    return kinds;
}

std::string kindWord(PartKind kind)
{
    switch (kind) {
    case PartKind::Int: return "int";
    case PartKind::Bool: return "bool";
    case PartKind::CompositionText: return "comp";
    case PartKind::Text: return "text";
    }
    return "?";
}

// What a reply cell says the reply holds, in the words of a request shape's reply texts.
uint8_t replyTextsIn(const std::string &cell)
{
    if (cell.find("per published input") != std::string::npos)
        return qel::control::inputTexts;
    if (cell.find("per published output") != std::string::npos)
        return qel::control::outputTexts;
    if (cell.rfind("1 text", 0) == 0)
        return qel::control::oneText;
    return 0;
}

TEST(RunnerProtocolReference, EveryRequestTheProgramDispatchesHasItsRow)
{
    std::map<int, std::string> names = enumeration("QelControlRequest");
    ASSERT_EQ(names.rbegin()->first, QelControlRequestLast);
    std::map<std::string, int> numbers;
    for (const auto &[number, name] : names)
        numbers[name] = number;

    // What the control listener runs: the requests its dispatch names.
    std::string listener = qeltest::fileText(sourceDir + "/runtime/QelRuntimeCommunicator.cc");
    std::set<int> dispatched;
    std::regex label("case (QelControlRequest[A-Za-z]+):");
    for (std::sregex_iterator it(listener.begin(), listener.end(), label), end; it != end; ++it) {
        ASSERT_EQ(numbers.count((*it)[1]), 1u) << (*it)[1];
        dispatched.insert(numbers[(*it)[1]]);
    }
    ASSERT_FALSE(dispatched.empty());

    std::map<int, std::vector<std::string>> rows = tableAfter(reference(), "## Control requests");
    std::set<int> documented;
    for (const auto &[number, cells] : rows)
        documented.insert(number);
    EXPECT_EQ(documented, dispatched);

    for (const auto &[number, cells] : rows) {
        SCOPED_TRACE("request " + std::to_string(number));
        ASSERT_GE(cells.size(), 4u);
        EXPECT_EQ(cells[1], "`" + names[number] + "`");
        if (number < 0 || number > QelControlRequestLast)
            continue;
        // Requests 15 and 16 list parts of their own.
        const qel::control::RequestShape &shape = requestShapes[number];
        if (number != QelControlRequestFirePublishedInputPortEvent &&
            number != QelControlRequestSetPublishedInputPortValue) {
            std::vector<std::string> expected;
            for (uint8_t i = 0; i < shape.count; ++i)
                expected.push_back(kindWord(shape.parts[i]));
            EXPECT_EQ(partKindsIn(cells[2]), expected) << cells[2];
        }
        EXPECT_EQ(replyTextsIn(cells[3]), shape.replyTexts) << cells[3];
    }
}

TEST(RunnerProtocolReference, EveryTelemetryMessageHasItsRow)
{
    std::map<int, std::string> names = enumeration("QelTelemetry");
    ASSERT_EQ(names[QelTelemetryStats], "QelTelemetryStats");
    std::map<int, std::vector<std::string>> rows = tableAfter(reference(), "## Telemetry messages");
    EXPECT_EQ(rows.size(), names.size());
    for (const auto &[number, name] : names) {
        SCOPED_TRACE("telemetry " + std::to_string(number));
        ASSERT_EQ(rows.count(number), 1u);
        ASSERT_GE(rows[number].size(), 3u);
        EXPECT_EQ(rows[number][1], "`" + name + "`");
    }
}

// The first cells of a table's rows (its head row left out) with the rows they begin.
std::map<std::string, std::vector<std::string>> rowsByFirstCell(const std::vector<std::vector<std::string>> &table)
{
    std::map<std::string, std::vector<std::string>> rows;
    for (size_t i = 1; i < table.size(); ++i)
        if (!table[i].empty())
            rows[table[i][0]] = table[i];
    return rows;
}

// A name in backticks, as the reference's cells write it.
std::string quoted(const char *name)
{
    std::string text = "`";
    text += name;
    text += '`';
    return text;
}

TEST(RunnerProtocolReference, EveryNodeAndPortOfTheCompositionHasItsRow)
{
    auto tables = tablesUnder(reference(), "## The composition's nodes and ports");
    ASSERT_EQ(tables.size(), 2u);
    ASSERT_FALSE(tables[0].empty());
    ASSERT_FALSE(tables[1].empty());
    ASSERT_EQ(tables[0][0][0], "node");
    ASSERT_EQ(tables[1][0][0], "port");
    std::map<std::string, std::vector<std::string>> nodeRows = rowsByFirstCell(tables[0]);
    std::map<std::string, std::vector<std::string>> portRows = rowsByFirstCell(tables[1]);

    for (const qozs::NodeDescription &node : qozs::nodes) {
        EXPECT_EQ(nodeRows.erase(quoted(node.identifier)), 1u) << "node " << node.identifier << " has no row";
        for (const qozs::PortDescription &port : qozs::Records(node.ports, node.portCount)) {
            auto row = portRows.find(quoted(port.identifier));
            if (row == portRows.end()) {
                ADD_FAILURE() << "port " << port.identifier << " has no row";
                continue;
            }
            SCOPED_TRACE(port.identifier);
            ASSERT_GE(row->second.size(), 5u);
            const char *direction = port.direction == qozs::Direction::Input    ? "input"
                                    : port.direction == qozs::Direction::Output ? "output"
                                                                                 : "trigger";
            EXPECT_EQ(row->second[1], direction);
            const char *type = qozs::types[port.typeIndex].name;
            EXPECT_EQ(row->second[2], type ? quoted(type) : "event");
            portRows.erase(row);
        }
    }
    for (const auto &[node, cells] : nodeRows)
        ADD_FAILURE() << "the row of " << node << " is no node of the composition";
    for (const auto &[port, cells] : portRows)
        ADD_FAILURE() << "the row of " << port << " is no port of the composition";
}

}  // namespace
