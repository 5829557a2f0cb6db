// Identity proxy client.
