#!/usr/bin/env python3
"""The demo site's Sprut.hub: one small house, written in the forms the agent
meets it in. Runs inside the demo's hub host as root:

    python3 -B hub_data.py SCENARIO_OUT

It writes the hub's folders and data files under /opt/SprutHub (JSON files, a
SQLite database, a properties file), a backup archive of the same house in
/mnt/data/sprut/backup, and SCENARIO_OUT: the hub simulator's scenario for
the live JSON-RPC (login by e-mail and password, then the room list, the
accessory list and the service types), with the same rooms and accessories.
The owner's e-mail, password and the hub's token are read from the
environment (DEMO_HUB_EMAIL, DEMO_HUB_PASSWORD, DEMO_HUB_TOKEN).
"""

import json
import os
import sqlite3
import sys
import time
import zipfile

ROOMS = [(1, "Кухня"), (2, "Гостиная"), (3, "Спальня"), (4, "Прихожая")]

# id, name, room id, kind, Wiren Board serial (device/channel) or None,
# a topic named in the description or None.
ACCESSORIES = [
    (11, "Свет кухня", 1, "Lightbulb", "wb-mr6c_21/K1", None),
    (12, "Подсветка столешницы", 1, "Lightbulb", "wb-mr6c_21/K2", None),
    (13, "Вытяжка", 1, "Switch", "wb-mr6c_21/K3", None),
    (21, "Люстра", 2, "Lightbulb", "wb-mr6c_22/K1", None),
    (22, "Торшер", 2, "Outlet", "wb-mr6c_22/K2", None),
    (23, "Температура гостиная", 2, "TemperatureSensor", None,
     "/devices/wb-msw-v3_31/controls/Temperature"),
    (31, "Свет спальня", 3, "Lightbulb", "wb-mr6c_22/K3", None),
    (32, "Тёплый пол", 3, "Switch", "wb-mr6c_22/K4", None),
    (41, "Свет прихожая", 4, "Lightbulb", "wb-mr6c_21/K4", None),
    (42, "Датчик движения", 4, "MotionSensor", None, "/devices/wb-msw-v3_31/controls/Motion"),
]

CHARACTERISTIC = {"Lightbulb": "On", "Switch": "On", "Outlet": "On",
                  "TemperatureSensor": "CurrentTemperature", "MotionSensor": "MotionDetected"}

TIME = time.time() - 3 * 3600


def room_name(room_id):
    return dict(ROOMS)[room_id]


def topic_of(serial, topic):
    if topic:
        return topic
    device, channel = serial.split("/")
    return "/devices/%s/controls/%s" % (device, channel)


def live_accessory(item):
    aid, name, room, kind, serial, topic = item
    value = 21.5 if kind == "TemperatureSensor" else False
    accessory = {
        "id": aid, "name": name, "roomId": room,
        "manufacturer": "Wiren Board" if serial else "Wiren Board sensor",
        "model": "WB-MR6C" if serial else "WB-MSW v3",
        "serial": serial or "wb-msw-v3_31", "online": True,
        "services": [{
            "aId": aid, "sId": 10, "type": kind, "name": name, "visible": True,
            "characteristics": [{"aId": aid, "sId": 10, "cId": 100, "type": CHARACTERISTIC[kind],
                                 "value": value, "control": {"write": kind != "TemperatureSensor",
                                                             "events": True}}],
        }],
    }
    if topic:
        accessory["description"] = "Канал " + topic
    return accessory


def file_accessory(item):
    aid, name, room, kind, serial, topic = item
    entry = {"id": aid, "name": name, "room": room_name(room), "type": kind,
             "topic": topic_of(serial, topic)}
    if serial:
        entry["serial"] = serial
    return entry


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data if isinstance(data, bytes) else data.encode("utf-8"))
    os.utime(path, (TIME, TIME))


def dumps(value):
    return json.dumps(value, ensure_ascii=False, indent=2)


def answer(method, payload):
    domain, name = method.split(".", 1)
    return [{"reply": {"result": {domain: {name: payload}}}}]


def main():
    scenario_path = sys.argv[1]
    email = os.environ["DEMO_HUB_EMAIL"]
    password = os.environ["DEMO_HUB_PASSWORD"]
    token = os.environ["DEMO_HUB_TOKEN"]

    rooms = {"rooms": [{"id": i, "name": n} for i, n in ROOMS]}
    accessories = {"accessories": [file_accessory(a) for a in ACCESSORIES]}
    hub = "/opt/SprutHub"
    write(hub + "/data/rooms.json", dumps(rooms))
    write(hub + "/data/accessories.json", dumps(accessories))
    write(hub + "/data/settings.json", dumps({"name": "Дом у озера", "port": 7777,
                                              "mqtt": {"host": "10.213.16.2", "port": 1883}}))
    write(hub + "/conf/hub.properties", "hub.name=Дом у озера\nhub.port=7777\n")
    write(hub + "/Templates/WB-MR6C/template.json", dumps({"model": "WB-MR6C", "channels": 6}))
    database = hub + "/data/SprutHub.db"
    if os.path.exists(database):
        os.remove(database)
    db = sqlite3.connect(database)
    db.execute("CREATE TABLE rooms (id INTEGER PRIMARY KEY, name TEXT)")
    db.execute("CREATE TABLE accessories (id INTEGER PRIMARY KEY, room_id INTEGER, name TEXT, "
               "serial TEXT)")
    db.executemany("INSERT INTO rooms VALUES (?, ?)", ROOMS)
    db.executemany("INSERT INTO accessories VALUES (?, ?, ?, ?)",
                   [(a[0], a[2], a[1], a[4]) for a in ACCESSORIES])
    db.commit()
    db.close()
    os.utime(database, (TIME, TIME))

    archive = "/mnt/data/sprut/backup/spruthub-auto-20261220.zip"
    os.makedirs(os.path.dirname(archive), exist_ok=True)
    with zipfile.ZipFile(archive + ".partial", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("SprutHub/data/rooms.json", dumps({"rooms": [{"name": n} for _, n in ROOMS]}))
        z.writestr("SprutHub/data/accessories.json", dumps(accessories))
        z.writestr("SprutHub/config/hub.properties", "name = Дом у озера\n")
        z.writestr("SprutHub/Templates/WB-MR6C/template.json", "{}")
    os.rename(archive + ".partial", archive)
    os.utime(archive, (TIME, TIME))

    types = {"types": [{"type": t, "name": t} for t in sorted(set(CHARACTERISTIC))]}
    scenario = {
        "login": {"email": email, "password": password, "token": token},
        "steps": [answer("room.list", {"rooms": [{"id": i, "name": n, "order": i}
                                                 for i, n in ROOMS]}),
                  answer("accessory.list",
                         {"accessories": [live_accessory(a) for a in ACCESSORIES]}),
                  answer("service.types", types)],
        "then": None,
    }
    with open(scenario_path, "w", encoding="utf-8") as out:
        json.dump(scenario, out, ensure_ascii=False)


if __name__ == "__main__":
    main()
