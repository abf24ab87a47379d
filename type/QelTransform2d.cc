/*
 * Makes 2D transforms and converts them to and from JSON and text, with an HTML summary for
 * display. A transform is a plain value passed by copy, and no state is kept between calls.
 * Reading starts from the identity and overwrites the fields that are present, and the string
 * functions go through the JSON ones. JSON output and the summary both test for the identity first
 * and then give a fixed text in place of the fields.
 */
#include "type/QelTransform2d.h"

#include "type/QelText.h"
#include "type/QelTransformForms.hh"
#include "type/QelTypeProtocol.hh"

#include <string.h>

using qel::type::printable;

const char *const QelTransform2d__moduleDetails =
    "{ \"title\" : \"2D Transform\", "
    "\"description\" : \"A 2D transformation (scale, rotation, translation).\", "
    "\"keywords\" : [ ], \"version\" : \"1.0.0\", "
    "\"dependencies\" : [ \"QelPoint2d\", \"QelReal\", \"QelText\" ] }";

QelTransform2d QelTransform2d_makeIdentity(void)
{
    // Filled by position, so the order must follow the struct: translation, rotation, scale.
    return {{0, 0}, 0, {1, 1}};
}

QelTransform2d QelTransform2d_make(QelPoint2d translation, double rotation, QelPoint2d scale)
{
    return {translation, rotation, scale};
}

namespace {

bool QelTransform2d_isIdentity(QelTransform2d t)
{
    using qel::transform::isNear;
    // The angle is compared as it stands, so a full turn of 2 * pi does not count as the identity.
    return isNear(t.translation.x, 0) && isNear(t.translation.y, 0) && isNear(t.scale.x, 1) &&
           isNear(t.scale.y, 1) && isNear(t.rotation, 0);
}

}  // namespace

QelTransform2d QelTransform2d_makeFromJson(json_object *json)
{
    QelTransform2d t = QelTransform2d_makeIdentity();
    json_object *rotation;
    // json-c converts an object, an array or null to 0, which is also the identity's rotation.
    if (json_object_object_get_ex(json, "rotation", &rotation))
        t.rotation = json_object_get_double(rotation);
    float translation[2], scale[2];
    if (qel::transform::readFloats(json, "translation", translation, 2))
        t.translation = QelPoint2d_make(translation[0], translation[1]);
    if (qel::transform::readFloats(json, "scale", scale, 2))
        t.scale = QelPoint2d_make(scale[0], scale[1]);
    return t;
}

json_object *QelTransform2d_getJson(QelTransform2d t)
{
    if (QelTransform2d_isIdentity(t))
        return json_object_new_string(qel::transform::identityText);
    json_object *json = json_object_new_object();
    qel::transform::addNumbers(json, "translation", {t.translation.x, t.translation.y});
    json_object_object_add(json, "rotation", json_object_new_double(t.rotation));
    qel::transform::addNumbers(json, "scale", {t.scale.x, t.scale.y});
    return json;
}

char *QelTransform2d_getSummary(QelTransform2d t)
{
    if (QelTransform2d_isIdentity(t))
        return strdup(qel::transform::identitySummary);
    // The stored angle is in radians, so pi/2 is shown as 1.5708 * 180 / 3.1416 = 90.
    return QelText_format("<div>translation (%g, %g)</div><div>rotation %g\u00B0</div><div>scale (%g, %g)</div>",
                          printable(t.translation.x), printable(t.translation.y),
                          printable(t.rotation * 180 / 3.141592653589793), printable(t.scale.x),
                          printable(t.scale.y));
}

QelTransform2d QelTransform2d_makeFromString(const char *text)
{
    return qel::type::makeFromString(text, QelTransform2d_makeFromJson);
}

char *QelTransform2d_getString(QelTransform2d transform)
{
    return qel::type::stringFromJson(QelTransform2d_getJson(transform));
}

// The struct holds only numbers, so neither retain nor release has anything to manage.
void QelTransform2d_retain(QelTransform2d)
{
}

void QelTransform2d_release(QelTransform2d)
{
}
