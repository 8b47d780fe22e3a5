// The C surface of the userspace WireGuard library: a TUN device, the control socket with its
// listener, the control handler for one connection and the device itself. Every Go object stays
// in the handle table below; C holds only the integer handles, so the garbage collector never
// frees, and no finalizer ever closes, something C still refers to. Closing a handle twice, or a
// handle that never existed, does nothing.
//
// The Go runtime starts in this archive's own constructor, of default priority, so after the
// daemon's constructor(101) that blocks SIGINT and SIGTERM and installs the crash handlers:
//   - every runtime thread inherits the blocked mask, and the runtime, which installs no handler
//     for those signals unless Go code asks for them, leaves them to the daemon's sigwait;
//   - the runtime takes SIGSEGV, SIGBUS and SIGFPE (faults in Go code become Go panics that the
//     library may recover) and passes a fault outside Go code on to the handler it found, the
//     crash handler. That handler must carry SA_ONSTACK: it can run on a Go thread, whose
//     goroutine stack is far too small for it, and the runtime treats a signal that arrives
//     off the alternate stack as fatal. Installing the crash handlers again once the runtime runs would take those
//     signals from it and turn every recovered Go panic into a crash.
package main

/*
#include <stdint.h>
#include <stdlib.h>

// level: 1 for the library's verbose output, 2 for its errors.
typedef void (*uswg_log_fn)(uintptr_t ctx, int level, const char* file, int line, const char* msg);

static inline void uswg_call_log(uswg_log_fn fn, uintptr_t ctx, int level, const char* file,
                                 int line, const char* msg) {
	fn(ctx, level, file, line, msg);
}
*/
import "C"

import (
	"errors"
	"fmt"
	"net"
	"os"
	"path/filepath"
	"reflect"
	"runtime"
	"sync"
	"syscall"
	"unsafe"

	"golang.org/x/sys/unix"
	"golang.zx2c4.com/wireguard/conn"
	"golang.zx2c4.com/wireguard/device"
	"golang.zx2c4.com/wireguard/ipc"
	"golang.zx2c4.com/wireguard/tun"
)

// The library fixes the control-socket directory in a package variable (its own build sets it
// with a linker flag); reaching it here lets the caller choose the directory at run time, which
// tests need, while the library's own open and listen code, with its umask, stale-socket and
// file-watch rules, stays in use unchanged.
//
//go:linkname socketDirectory golang.zx2c4.com/wireguard/ipc.socketDirectory
var socketDirectory string

// Holds socketDirectory steady across one open or listen call.
var socketDirMu sync.Mutex

type listenerEntry struct {
	listener net.Listener
	// The control socket's file stays referenced for the listener's life.
	file *os.File
}

type logSink struct {
	mu  sync.RWMutex
	fn  C.uswg_log_fn
	ctx C.uintptr_t
}

type deviceEntry struct {
	dev  *device.Device
	sink *logSink
}

var (
	tableMu sync.Mutex
	table   = map[int64]any{}
	next    int64
)

func put(v any) C.int64_t {
	tableMu.Lock()
	defer tableMu.Unlock()
	next++
	table[next] = v
	return C.int64_t(next)
}

func get(h C.int64_t) any {
	tableMu.Lock()
	defer tableMu.Unlock()
	return table[int64(h)]
}

func take(h C.int64_t) any {
	tableMu.Lock()
	defer tableMu.Unlock()
	v := table[int64(h)]
	delete(table, int64(h))
	return v
}

// The caller frees *out with free().
func setErr(out **C.char, err error) {
	if out != nil {
		*out = C.CString(err.Error())
	}
}

// The library opens some descriptors without close-on-exec; they must not reach the daemon's
// children. Only int fields are read, which reflection allows on unexported fields.
func cloexecIntField(v any, field string) {
	rv := reflect.ValueOf(v)
	if rv.Kind() != reflect.Pointer || rv.IsNil() {
		return
	}
	f := rv.Elem().FieldByName(field)
	if f.IsValid() && f.CanInt() && f.Int() > 0 {
		unix.CloseOnExec(int(f.Int()))
	}
}

func cloexecFile(f *os.File) {
	// Fd() would switch the descriptor to blocking mode and take it from the poller.
	if rc, err := f.SyscallConn(); err == nil {
		rc.Control(func(fd uintptr) { unix.CloseOnExec(int(fd)) })
	}
}

//export uswgCreateTun
func uswgCreateTun(name *C.char, mtu C.int, errOut **C.char) C.int64_t {
	t, err := tun.CreateTUN(C.GoString(name), int(mtu))
	if err != nil {
		setErr(errOut, err)
		return 0
	}
	if nt, ok := t.(*tun.NativeTun); ok {
		cloexecFile(nt.File())
		cloexecIntField(nt, "netlinkSock")
	}
	return put(t)
}

//export uswgTunName
func uswgTunName(h C.int64_t, nameOut **C.char, errOut **C.char) C.int {
	t, ok := get(h).(tun.Device)
	if !ok {
		setErr(errOut, errors.New("no such tun device"))
		return -1
	}
	name, err := t.Name()
	if err != nil {
		setErr(errOut, err)
		return -1
	}
	*nameOut = C.CString(name)
	return 0
}

// For a TUN device that never got a WireGuard device on top of it.
//
//export uswgCloseTun
func uswgCloseTun(h C.int64_t) {
	if t, ok := get(h).(tun.Device); ok {
		take(h)
		t.Close()
	}
}

//export uswgOpenUAPI
func uswgOpenUAPI(dir *C.char, name *C.char, errOut **C.char) C.int64_t {
	socketDirMu.Lock()
	defer socketDirMu.Unlock()
	socketDirectory = C.GoString(dir)
	f, err := ipc.UAPIOpen(C.GoString(name))
	if err != nil {
		setErr(errOut, err)
		return 0
	}
	return put(f)
}

// For a control socket that never became a listener.
//
//export uswgCloseUAPIFile
func uswgCloseUAPIFile(h C.int64_t) {
	if f, ok := get(h).(*os.File); ok {
		take(h)
		f.Close()
	}
}

// On success the listener owns the socket file of fileHandle, and fileHandle is gone.
//
//export uswgListenUAPI
func uswgListenUAPI(dir *C.char, name *C.char, fileHandle C.int64_t, errOut **C.char) C.int64_t {
	f, ok := get(fileHandle).(*os.File)
	if !ok {
		setErr(errOut, errors.New("no such control socket"))
		return 0
	}
	socketDirMu.Lock()
	defer socketDirMu.Unlock()
	socketDirectory = C.GoString(dir)
	l, err := ipc.UAPIListen(C.GoString(name), f)
	if err != nil {
		setErr(errOut, err)
		return 0
	}
	cloexecIntField(l, "inotifyFd")
	take(fileHandle)
	return put(&listenerEntry{listener: l, file: f})
}

// Gives a connection handle, or 0 with the error's text and, when the error is a bare system
// error code, that code in *errnoOut (else 0).
//
//export uswgAccept
func uswgAccept(h C.int64_t, errOut **C.char, errnoOut *C.int) C.int64_t {
	*errnoOut = 0
	e, ok := get(h).(*listenerEntry)
	if !ok {
		setErr(errOut, net.ErrClosed)
		return 0
	}
	c, err := e.listener.Accept()
	if err != nil {
		var errno syscall.Errno
		if errors.As(err, &errno) && error(errno) == err {
			*errnoOut = C.int(errno)
		}
		setErr(errOut, err)
		return 0
	}
	return put(c)
}

//export uswgCloseListener
func uswgCloseListener(h C.int64_t) {
	if e, ok := take(h).(*listenerEntry); ok {
		e.listener.Close()
		e.file.Close()
	}
}

// Runs the device's control handler on the connection until the peer hangs up; the connection
// is closed and its handle gone afterwards, also when the device handle is unknown.
//
//export uswgServeConn
func uswgServeConn(deviceHandle C.int64_t, connHandle C.int64_t) {
	c, ok := take(connHandle).(net.Conn)
	if !ok {
		return
	}
	d, ok := get(deviceHandle).(*deviceEntry)
	if !ok {
		c.Close()
		return
	}
	d.dev.IpcHandle(c)
}

func (s *logSink) logf(level C.int) func(string, ...any) {
	return func(format string, args ...any) {
		// The caller's frame is the library's statement that wrote the line.
		_, file, line, ok := runtime.Caller(1)
		if !ok {
			file, line = "???", 0
		}
		s.mu.RLock()
		defer s.mu.RUnlock()
		if s.fn == nil {
			return
		}
		cfile := C.CString(filepath.Base(file))
		cmsg := C.CString(fmt.Sprintf(format, args...))
		C.uswg_call_log(s.fn, s.ctx, level, cfile, C.int(line), cmsg)
		C.free(unsafe.Pointer(cfile))
		C.free(unsafe.Pointer(cmsg))
	}
}

// The device takes over the TUN device of tunHandle, and tunHandle is gone. fn is called with
// ctx for every line the device logs, from any thread, until uswgCloseDevice returns.
//
//export uswgCreateDevice
func uswgCreateDevice(tunHandle C.int64_t, fn C.uswg_log_fn, ctx C.uintptr_t, errOut **C.char) C.int64_t {
	t, ok := take(tunHandle).(tun.Device)
	if !ok {
		setErr(errOut, errors.New("no such tun device"))
		return 0
	}
	sink := &logSink{fn: fn, ctx: ctx}
	logger := &device.Logger{Verbosef: sink.logf(1), Errorf: sink.logf(2)}
	dev := device.NewDevice(t, conn.NewDefaultBind(), logger)
	return put(&deviceEntry{dev: dev, sink: sink})
}

// Closes the device and with it its TUN device. No log callback runs once this returns.
//
//export uswgCloseDevice
func uswgCloseDevice(h C.int64_t) {
	d, ok := take(h).(*deviceEntry)
	if !ok {
		return
	}
	d.dev.Close()
	d.sink.mu.Lock()
	d.sink.fn = nil
	d.sink.mu.Unlock()
}

func main() {}
