// Path helpers shared by every screen.  Paths here are the program's own (POSIX): "/" is the only
// separator, and a backslash is an ordinary character of a file name.

/** The last non-empty part of `path` between slashes; `path` itself when it has none ("/", ""). */
export function last_path_component(path: string): string {
  const parts = path.split('/').filter((p) => p !== '');
  return parts.length > 0 ? (parts[parts.length - 1] as string) : path;
}

/** True for a full path: one that starts at the root ("/"). */
export function is_full_path(text: string): boolean {
  return text.startsWith('/');
}
