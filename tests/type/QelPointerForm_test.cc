// The guard of the {"pointer": address} form, through the shader's and the mesh's readers (the
// image's is tested with the other image forms).

#include "platform/QelLog.hh"
#include "type/QelMesh.h"
#include "type/QelShader.h"
#include "platform/QelValueOrigin.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <string>

namespace {

// Writes the address as a signed decimal number. The expected log messages below use the same
// cast, so both show the same digits, even for an address that comes out negative.
std::string pointerTo(const void *address)
{
    return "{\"pointer\":" + std::to_string((intptr_t)address) + "}";
}

}  // namespace

TEST(PointerForm, OnlyLiveRecordsOfTheTypeAndOnlyFromThisProcess)
{
    QelMesh mesh = QelMesh_make(1);
    QelMesh_retain(mesh);
    QelShader shader = QelShader_make("pointer form");
    QelShader_retain(shader);
    // One retain and one release end this mesh's life, while the variable keeps the old address,
    // which is used from here on only as a number to be refused.
    QelMesh deadMesh = QelMesh_make(1);
    QelMesh_retain(deadMesh);
    QelMesh_release(deadMesh);
    QelShader deadShader = QelShader_make("gone");
    QelShader_retain(deadShader);
    QelShader_release(deadShader);
    int notARecord = 0;

    // The live record of one type serves as the wrong-type address of the other, so being alive
    // isn't enough to be accepted.
    const struct {
        const char *type;
        std::function<const void *(const char *)> read;
        const void *live, *dead, *otherType;
    } types[] = {
        {"a mesh", [](const char *text) -> const void * { return QelMesh_makeFromString(text); }, mesh, deadMesh,
         shader},
        {"a shader", [](const char *text) -> const void * { return QelShader_makeFromString(text); }, shader,
         deadShader, mesh},
    };
    for (const auto &t : types) {
        SCOPED_TRACE(t.type);
        EXPECT_EQ(t.read(pointerTo(t.live).c_str()), t.live);
        for (const void *refused : {t.dead, t.otherType, (const void *)&notARecord}) {
            qel::log::Capture log;
            EXPECT_EQ(t.read(pointerTo(refused).c_str()), nullptr);
            EXPECT_EQ(log.count(std::to_string((intptr_t)refused) + " is not the address of " + t.type + "."), 1u);
        }
        // This capture spans both reads below. Exactly one message and one "Error:" in total prove
        // that the null pointer was passed over silently.
        qel::log::Capture log;
        {
            QelValuesFromAnotherProcessScope fromRunner;
            EXPECT_EQ(t.read(pointerTo(t.live).c_str()), nullptr);
            EXPECT_EQ(t.read("{\"pointer\":0}"), nullptr);  // no record, so nothing to refuse
        }
        EXPECT_EQ(log.count("from another process can't be read by its address"), 1u);
        EXPECT_EQ(log.count("Error:"), 1u);
        // The ban ends with the scope: the same address reads again, so the refusal hasn't harmed
        // the record.
        EXPECT_EQ(t.read(pointerTo(t.live).c_str()), t.live);
    }
    QelShader_release(shader);
    QelMesh_release(mesh);
}
