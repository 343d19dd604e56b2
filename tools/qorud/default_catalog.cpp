// A network camera with two digital inputs and a relay output, motion and tampering detection, an
// SD card that can fail and a temperature sensor. The ONVIF topics use the tns1 name space; the
// temperature topics are the device's own (tnsqoru), so that the catalogue shows a name-space
// change inside a topic path. Every state key is a property-state key whose values are declared
// once per template, so that each template is one state the simulator can report.
#include "default_catalog.h"

namespace qorud {

// The compiler does not check the JSON inside the raw string, so a missing comma or bracket shows
// only when it is parsed. States are spelled out in full: two digital inputs with two values each
// make four templates, and the temperature alarm has three for normal, high and low. A new state
// therefore needs its own template, repeating the source key with the same token. Reading is the
// exception: it has no "property" flag and no property-state key, and its Celsius key declares a
// type but no value, because a measurement cannot be listed in advance.
const char* const kDefaultCatalog = R"json({"topics":[
{"ns":"tns1","name":"Device","niceName":"Device","children":[
  {"ns":"tns1","name":"Trigger","niceName":"Trigger","children":[
    {"ns":"tns1","name":"DigitalInput","niceName":"Digital input","tags":{"category":"io"},"templates":[
      {"property":true,"keys":[
        {"name":"InputToken","value":"0","niceName":"Input","valueNiceName":"Input 1","tags":["onvif-source","wstype:tt:ReferenceToken"]},
        {"name":"LogicalState","value":"true","type":"boolean","niceName":"Active","valueNiceName":"Active","tags":["onvif-data","property-state"]}]},
      {"property":true,"keys":[
        {"name":"InputToken","value":"0","niceName":"Input","valueNiceName":"Input 1","tags":["onvif-source","wstype:tt:ReferenceToken"]},
        {"name":"LogicalState","value":"false","type":"boolean","niceName":"Active","valueNiceName":"Inactive","tags":["onvif-data","property-state"]}]},
      {"property":true,"keys":[
        {"name":"InputToken","value":"1","niceName":"Input","valueNiceName":"Input 2","tags":["onvif-source","wstype:tt:ReferenceToken"]},
        {"name":"LogicalState","value":"true","type":"boolean","niceName":"Active","valueNiceName":"Active","tags":["onvif-data","property-state"]}]},
      {"property":true,"keys":[
        {"name":"InputToken","value":"1","niceName":"Input","valueNiceName":"Input 2","tags":["onvif-source","wstype:tt:ReferenceToken"]},
        {"name":"LogicalState","value":"false","type":"boolean","niceName":"Active","valueNiceName":"Inactive","tags":["onvif-data","property-state"]}]}]},
    {"ns":"tns1","name":"Relay","niceName":"Relay output","tags":{"category":"io"},"templates":[
      {"property":true,"keys":[
        {"name":"RelayToken","value":"0","niceName":"Output","valueNiceName":"Relay 1","tags":["onvif-source","wstype:tt:ReferenceToken"]},
        {"name":"LogicalState","value":"active","niceName":"State","valueNiceName":"Closed","valueUserString":"active","tags":["onvif-data","property-state","wstype:tt:RelayLogicalState"]}]},
      {"property":true,"keys":[
        {"name":"RelayToken","value":"0","niceName":"Output","valueNiceName":"Relay 1","tags":["onvif-source","wstype:tt:ReferenceToken"]},
        {"name":"LogicalState","value":"inactive","niceName":"State","valueNiceName":"Open","valueUserString":"inactive","tags":["onvif-data","property-state","wstype:tt:RelayLogicalState"]}]}]}]},
  {"ns":"tns1","name":"HardwareFailure","niceName":"Hardware failure","children":[
    {"ns":"tns1","name":"StorageFailure","niceName":"Storage failure","tags":{"category":"storage"},"templates":[
      {"property":true,"keys":[
        {"name":"Token","value":"SD_DISK","niceName":"Storage","valueNiceName":"SD card","tags":["onvif-source","wstype:tt:ReferenceToken"]},
        {"name":"Failed","value":"true","type":"boolean","niceName":"Failed","valueNiceName":"Failed","tags":["onvif-data","property-state"]}]},
      {"property":true,"keys":[
        {"name":"Token","value":"SD_DISK","niceName":"Storage","valueNiceName":"SD card","tags":["onvif-source","wstype:tt:ReferenceToken"]},
        {"name":"Failed","value":"false","type":"boolean","niceName":"Failed","valueNiceName":"Working","tags":["onvif-data","property-state"]}]}]}]},
  {"ns":"tnsqoru","name":"Temperature","niceName":"Temperature","children":[
    {"ns":"tnsqoru","name":"Alarm","niceName":"Temperature alarm","tags":{"category":"hardware","unit":"celsius"},"templates":[
      {"property":true,"keys":[
        {"name":"SensorToken","value":"0","niceName":"Sensor","valueNiceName":"Main board","tags":["onvif-source"]},
        {"name":"Level","value":"normal","niceName":"Level","valueNiceName":"Normal","tags":["onvif-data","property-state"]}]},
      {"property":true,"keys":[
        {"name":"SensorToken","value":"0","niceName":"Sensor","valueNiceName":"Main board","tags":["onvif-source"]},
        {"name":"Level","value":"high","niceName":"Level","valueNiceName":"Too hot","tags":["onvif-data","property-state"]}]},
      {"property":true,"keys":[
        {"name":"SensorToken","value":"0","niceName":"Sensor","valueNiceName":"Main board","tags":["onvif-source"]},
        {"name":"Level","value":"low","niceName":"Level","valueNiceName":"Too cold","tags":["onvif-data","property-state"]}]}]},
    {"ns":"tnsqoru","name":"Reading","niceName":"Temperature reading","tags":{"unit":"celsius"},"templates":[
      {"keys":[
        {"name":"SensorToken","value":"0","niceName":"Sensor","valueNiceName":"Main board","tags":["onvif-source"]},
        {"name":"Celsius","type":"double","niceName":"Temperature","tags":["onvif-data"]}]}]}]}]},
{"ns":"tns1","name":"VideoSource","niceName":"Video source","children":[
  {"ns":"tns1","name":"MotionAlarm","niceName":"Motion alarm","tags":{"category":"video"},"templates":[
    {"property":true,"keys":[
      {"name":"Source","value":"0","niceName":"Video source","valueNiceName":"Camera 1","tags":["onvif-source","wstype:tt:ReferenceToken"]},
      {"name":"State","value":"true","type":"boolean","niceName":"Motion","valueNiceName":"Motion","tags":["onvif-data","property-state"]}]},
    {"property":true,"keys":[
      {"name":"Source","value":"0","niceName":"Video source","valueNiceName":"Camera 1","tags":["onvif-source","wstype:tt:ReferenceToken"]},
      {"name":"State","value":"false","type":"boolean","niceName":"Motion","valueNiceName":"No motion","tags":["onvif-data","property-state"]}]}]},
  {"ns":"tns1","name":"GlobalSceneChange","children":[
    {"ns":"tns1","name":"ImagingService","niceName":"Tampering detection","tags":{"category":"video"},"templates":[
      {"property":true,"keys":[
        {"name":"Source","value":"0","niceName":"Video source","valueNiceName":"Camera 1","tags":["onvif-source","wstype:tt:ReferenceToken"]},
        {"name":"State","value":"true","type":"boolean","niceName":"Tampered","valueNiceName":"Tampered","tags":["onvif-data","property-state"]}]},
      {"property":true,"keys":[
        {"name":"Source","value":"0","niceName":"Video source","valueNiceName":"Camera 1","tags":["onvif-source","wstype:tt:ReferenceToken"]},
        {"name":"State","value":"false","type":"boolean","niceName":"Tampered","valueNiceName":"Untouched","tags":["onvif-data","property-state"]}]}]}]}]}
]})json";

} // namespace qorud
