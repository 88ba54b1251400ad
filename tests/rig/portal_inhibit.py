'''The desktop portal's Inhibit, as a python3-dbusmock template for tests.

Every Inhibit call makes a request object whose Close method releases it; as in the real
portal, a caller that leaves the bus releases all of its own, and the request's Response
signal follows the call's answer: 0 when granted; otherwise the request is gone. Held() on the
mock interface lists what is held now as (flags, reason), oldest first; SetResponse(u) sets
the response to later calls (2, as when the desktop's backend refuses); SetRespondFirst(b)
sends it before the call's answer, the order in which a client may take the two up.
'''

import dbus
from gi.repository import GLib

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Inhibit'
REQUEST_IFACE = 'org.freedesktop.portal.Request'
SYSTEM_BUS = False


def load(mock, _parameters):
    mock.held = {}
    mock.requests = 0
    mock.response = 0
    mock.respond_first = False


def release(path):
    main = mockobject.objects[MAIN_OBJ]
    if main.held.pop(path, None) is not None:
        main.log(f'released {path}')
    if path in mockobject.objects:
        mockobject.objects[MAIN_OBJ].RemoveObject(path)


def close_request(request):
    release(request.path)


@dbus.service.method(MAIN_IFACE, in_signature='sua{sv}', out_signature='o',
                     sender_keyword='sender')
def Inhibit(self, _window, flags, options, sender=None):
    self.requests += 1
    # The request's path is made of the caller's name and its token, when it gives one.
    token = str(options.get('handle_token', f't{self.requests}'))
    path = f'{MAIN_OBJ}/request/{sender[1:].replace(".", "_")}/{token}'
    self.AddObject(path, REQUEST_IFACE, {}, [])
    request = mockobject.objects[path]
    request.AddMethods(REQUEST_IFACE, [('Close', '', '', close_request)])
    response = self.response
    if response == 0:
        self.held[path] = (int(flags), str(options.get('reason', '')))
        self.log(f'granted {path} {int(flags)}')
    else:
        self.log(f'refused {path}')

    # After the answer to this call, as the real portal sends it.
    def respond():
        if path in mockobject.objects:
            request.EmitSignal(REQUEST_IFACE, 'Response', 'ua{sv}',
                               [dbus.UInt32(response), dbus.Dictionary({}, signature='sv')])
            if response != 0:
                self.RemoveObject(path)
        return False

    if self.respond_first:
        respond()
    else:
        GLib.idle_add(respond)

    def owner_changed(owner):
        if not owner:
            release(path)

    self.bus_name.get_bus().watch_name_owner(sender, owner_changed)
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='')
def SetResponse(self, response):
    self.response = int(response)


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def SetRespondFirst(self, first):
    self.respond_first = bool(first)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(us)')
def Held(self):
    return dbus.Array([dbus.Struct(held, signature='us') for held in self.held.values()],
                      signature='(us)')
