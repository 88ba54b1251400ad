'''The desktop portal's Inhibit, as a python3-dbusmock template for tests.

Every Inhibit call makes a request object whose Close method releases it; as in the real
portal, a caller that leaves the bus releases all of its own. Held() on the mock interface
lists what is held now as (flags, reason), oldest first.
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
    mockobject.objects[path].AddMethods(REQUEST_IFACE, [('Close', '', '', close_request)])
    self.held[path] = (int(flags), str(options.get('reason', '')))
    self.log(f'granted {path}')

    def owner_changed(owner):
        if not owner:
            release(path)

    self.bus_name.get_bus().watch_name_owner(sender, owner_changed)
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(us)')
def Held(self):
    return dbus.Array([dbus.Struct(held, signature='us') for held in self.held.values()],
                      signature='(us)')
