'''The session manager's side of a client for the desktop tests: RegisterClient hands each client an
object of its own, /org/gnome/SessionManager/Client_<its id with "_" for every other character>, whose
QueryEndSession and EndSession signals the test emits (the mock's EmitSignal).  Every
Inhibit, Uninhibit and EndSessionResponse is written to the file named by the parameter "report", the
answer together with whether the path named by the parameter "watch" (a folder's plain name) still
exists at that moment.'''

import dbus

BUS_NAME = 'org.gnome.SessionManager'
MAIN_OBJ = '/org/gnome/SessionManager'
MAIN_IFACE = 'org.gnome.SessionManager'
SYSTEM_BUS = False
CLIENT_PREFIX = '/org/gnome/SessionManager/Client_'
CLIENT_IFACE = 'org.gnome.SessionManager.ClientPrivate'


def load(mock, parameters):
    def note(expression):
        # The method's code: appends one line (the value of `expression`) to the report.
        return 'open(%r, "a").write(%s + "\\n")' % (parameters['report'], expression)

    visible = 'str(__import__("os").path.exists(%r))' % parameters['watch']
    respond = [('EndSessionResponse', 'bs', '', note('"answer %s visible=" % bool(args[0]) + ' + visible))]
    register = ('path = %r + __import__("re").sub("[^A-Za-z0-9]", "_", args[0]); '
                'self.AddObject(path, %r, {}, %r); ' % (CLIENT_PREFIX, CLIENT_IFACE, respond) +
                note('"register " + args[0]') + '; ret = dbus.ObjectPath(path)')
    mock.AddMethods(MAIN_IFACE, [
        ('RegisterClient', 'ss', 'o', register),
        ('Inhibit', 'susu', 'u', note('"inhibit %d" % args[3]') + '; ret = dbus.UInt32(7)'),
        ('Uninhibit', 'u', '', note('"uninhibit %d" % args[0]')),
    ])
