'''The desktop portal's Inhibit, as a python3-dbusmock template for tests.

Every Inhibit call makes a request object whose Close method releases it. Held() on the mock
interface lists what is held now as (flags, reason), oldest first.
'''

import dbus

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Inhibit'
REQUEST_IFACE = 'org.freedesktop.portal.Request'
SYSTEM_BUS = False


def load(mock, _parameters):
    mock.held = {}
    mock.requests = 0


def close_request(request):
    mockobject.objects[MAIN_OBJ].held.pop(request.path, None)


@dbus.service.method(MAIN_IFACE, in_signature='sua{sv}', out_signature='o')
def Inhibit(self, _window, flags, options):
    self.requests += 1
    path = f'{MAIN_OBJ}/request/test/t{self.requests}'
    self.AddObject(path, REQUEST_IFACE, {}, [])
    mockobject.objects[path].AddMethods(REQUEST_IFACE, [('Close', '', '', close_request)])
    self.held[path] = (int(flags), str(options.get('reason', '')))
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(us)')
def Held(self):
    return dbus.Array(list(self.held.values()), signature='(us)')
