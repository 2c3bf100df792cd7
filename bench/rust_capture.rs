// The same capture through Rust's standard library, for comparison: spawn with
// all three streams piped, then wait_with_output().
use std::process::{Command, Stdio};

fn main() {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let output = Command::new(&args[0])
        .args(&args[1..])
        .stdin(Stdio::piped())
        .stdout(Stdio::piped())
        .stderr(Stdio::piped())
        .spawn()
        .expect("spawn")
        .wait_with_output()
        .expect("wait");
    println!("out={} err={}", output.stdout.len(), output.stderr.len());
}
